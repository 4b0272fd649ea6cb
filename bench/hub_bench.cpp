// veskhub under load: N endpoints on 127.0.0.1, all in one virtual hub,
// exchanging frames through the real program.
//
// For each N (10, 100, 1000):
//  - memory: the hub's resident set before the endpoints connect and after
//    all have joined and announced, per connection;
//  - saturated: every endpoint keeps a few frames in flight to random peers
//    (each frame that arrives is answered by a new one): routed messages a
//    second, with the hub pinned to one core;
//  - paced: frames offered at 100,000 a second, latency from send to
//    arrival; while its p99 is 5 ms or more, again at lower rates.
//
// The endpoints poll their sockets without sleeping in the kernel, as the
// bridge does (non-blocking reads between short pauses); with -s they sleep
// in epoll until data comes. On loopback the hub's every write also runs
// the receiver's side of TCP, and with -s the wake-up of the receiving
// thread, on the hub's core: costs that a real network puts on the
// receiving machine.
//
// Run: build/bench/hub_bench [-s] [seconds-per-phase [endpoints...]]
//      (default 2 seconds, at most 30; endpoints 10 100 1000)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "process.h"
#include "scripted_hub.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesktest::Bytes;

constexpr size_t DATA_SIZE = 16;  // a timestamp and padding
constexpr size_t FRAME_SIZE = 18 + DATA_SIZE;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

void id_of(uint32_t index, uint8_t* id) {
  id[0] = 0x42;
  id[1] = 0;
  id[2] = static_cast<uint8_t>(index >> 16);
  id[3] = static_cast<uint8_t>(index >> 8);
  id[4] = static_cast<uint8_t>(index);
}

void build_frame(uint32_t to, uint32_t from, uint8_t* m) {
  m[0] = static_cast<uint8_t>(FRAME_SIZE - 3);
  m[1] = 0;
  m[2] = 'f';
  m[3] = 0xFF;
  m[4] = 0x89;
  id_of(to, m + 5);
  id_of(from, m + 10);
  m[15] = DATA_SIZE;
  m[16] = 0;
  uint64_t t = now_ns();
  memcpy(m + 17, &t, sizeof t);
  memset(m + 25, 0, DATA_SIZE - sizeof t);
  m[FRAME_SIZE - 1] = '*';
}

struct Endpoint {
  int fd = -1;
  uint32_t index = 0;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  ~Endpoint() {
    if (fd >= 0) close(fd);
  }
};

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

void send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) throw std::runtime_error("send during setup");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

/// Blocking read of one whole message, for the set-up only.
Bytes read_one(int fd) {
  Bytes m(3);
  size_t got = 0;
  while (got < 3) {
    ssize_t r = recv(fd, m.data() + got, 3 - got, 0);
    if (r <= 0) throw std::runtime_error("recv during setup");
    got += static_cast<size_t>(r);
  }
  size_t length = m[0] | (m[1] << 8);
  m.resize(3 + length);
  while (got < m.size()) {
    ssize_t r = recv(fd, m.data() + got, m.size() - got, 0);
    if (r <= 0) throw std::runtime_error("recv during setup");
    got += static_cast<size_t>(r);
  }
  return m;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

/// CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid) { return veskbench::cpu_ns(pid) / 1e9; }

void pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

struct Phase {
  bool closed_loop;          // answer each arrival with a new frame
  bool polling;              // never sleep in the kernel waiting for data
  double rate_per_thread;    // paced: frames a second from each thread
  uint64_t measure_from_ns;  // samples before this are warm-up
  uint64_t stop_sending_ns;
  uint64_t end_ns;  // stop receiving (drained)
};

struct Worker {
  std::vector<Endpoint*> eps;
  uint32_t total_endpoints = 0;
  int epfd = -1;
  int cpu = -1;
  std::mt19937 rng{12345};
  uint64_t sent = 0, received = 0, measured = 0;
  std::vector<uint64_t> latency_ns;
  bool failed = false;

  uint32_t random_peer(uint32_t self) {
    uint32_t p = static_cast<uint32_t>(rng() % (total_endpoints - 1));
    return p >= self ? p + 1 : p;
  }

  void queue_frame(Endpoint& e) {
    size_t at = e.out.size();
    e.out.resize(at + FRAME_SIZE);
    build_frame(random_peer(e.index), e.index, e.out.data() + at);
    ++sent;
  }

  bool flush(Endpoint& e) {
    size_t done = 0;
    while (done < e.out.size()) {
      ssize_t r = send(e.fd, e.out.data() + done, e.out.size() - done, MSG_NOSIGNAL);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r <= 0) {
        failed = true;
        break;
      }
      done += static_cast<size_t>(r);
    }
    e.out.erase(e.out.begin(), e.out.begin() + static_cast<long>(done));
    return e.out.empty();
  }

  void run(const Phase& ph, size_t window) {
    if (cpu >= 0) pin(0, cpu);
    sent = received = measured = 0;
    latency_ns.clear();
    if (ph.closed_loop)
      for (Endpoint* e : eps)
        for (size_t i = 0; i < window; ++i) queue_frame(*e);
    double credit = 0;
    uint64_t last_tick = now_ns();
    size_t next_sender = 0;
    std::vector<uint8_t> buf(65536);
    epoll_event events[256];
    for (;;) {
      uint64_t now = now_ns();
      if (now >= ph.end_ns || failed) break;
      bool sending = now < ph.stop_sending_ns;
      if (!ph.closed_loop && sending) {
        credit += ph.rate_per_thread * static_cast<double>(now - last_tick) / 1e9;
        last_tick = now;
        for (; credit >= 1; credit -= 1) {
          queue_frame(*eps[next_sender]);
          next_sender = (next_sender + 1) % eps.size();
        }
      }
      bool pending = false;
      for (Endpoint* e : eps)
        if (!e->out.empty() && !flush(*e)) pending = true;
      int n = epoll_wait(epfd, events, 256, pending || ph.polling ? 0 : 1);
      for (int i = 0; i < n; ++i) {
        Endpoint& e = *static_cast<Endpoint*>(events[i].data.ptr);
        for (;;) {
          ssize_t r = recv(e.fd, buf.data(), buf.size(), 0);
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (r <= 0) {
            failed = true;  // the hub closed an endpoint
            break;
          }
          e.in.insert(e.in.end(), buf.begin(), buf.begin() + r);
          if (static_cast<size_t>(r) < buf.size()) break;
        }
        size_t at = 0;
        uint64_t arrival = now_ns();
        while (e.in.size() - at >= 3) {
          size_t whole = (e.in[at] | (e.in[at + 1] << 8)) + 3u;
          if (e.in.size() - at < whole) break;
          uint64_t t;
          memcpy(&t, e.in.data() + at + 17, sizeof t);
          ++received;
          if (t >= ph.measure_from_ns && t < ph.stop_sending_ns) {
            ++measured;
            latency_ns.push_back(arrival - t);
          }
          if (ph.closed_loop && arrival < ph.stop_sending_ns) queue_frame(e);
          at += whole;
        }
        e.in.erase(e.in.begin(), e.in.begin() + static_cast<long>(at));
      }
    }
  }
};

struct Result {
  double rate = 0;     // measured arrivals a second
  double hub_cpu = 0;  // share of one core the hub used
  double p50_ms = 0, p99_ms = 0;
  uint64_t sent = 0, received = 0;
  bool failed = false;
};

bool g_polling = true;

Result run_phase(std::vector<Worker>& workers, bool closed_loop, double total_rate, size_t window,
                 double seconds, pid_t hub) {
  double cpu_start = cpu_seconds(hub);
  uint64_t start = now_ns();
  Phase ph;
  ph.closed_loop = closed_loop;
  ph.polling = g_polling;
  ph.rate_per_thread = total_rate / static_cast<double>(workers.size());
  ph.measure_from_ns = start + static_cast<uint64_t>(seconds * 0.2e9);
  ph.stop_sending_ns = start + static_cast<uint64_t>(seconds * 1e9);
  ph.end_ns = ph.stop_sending_ns + 500000000ull;
  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back([&w, &ph, window] { w.run(ph, window); });
  for (auto& t : threads) t.join();

  Result r;
  r.hub_cpu = (cpu_seconds(hub) - cpu_start) / (static_cast<double>(now_ns() - start) / 1e9);
  std::vector<uint64_t> all;
  uint64_t measured = 0;
  for (Worker& w : workers) {
    r.sent += w.sent;
    r.received += w.received;
    measured += w.measured;
    r.failed |= w.failed;
    all.insert(all.end(), w.latency_ns.begin(), w.latency_ns.end());
  }
  r.rate = static_cast<double>(measured) / (seconds * 0.8);
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.p50_ms = static_cast<double>(all[all.size() / 2]) / 1e6;
    r.p99_ms = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1e6;
  }
  return r;
}

int hub_port(vesktest::ChildProcess& hub) {
  const std::string prefix = "veskhub listening on 127.0.0.1:";
  if (!hub.wait_for_err(prefix, 10000)) throw std::runtime_error("hub did not start");
  for (int i = 0; i < 500; ++i) {
    std::string err = hub.err();
    size_t at = err.find(prefix) + prefix.size();
    size_t end = err.find('\n', at);
    if (end != std::string::npos) return std::stoi(err.substr(at, end - at));
    usleep(10000);
  }
  throw std::runtime_error("hub did not say its port");
}

void bench_size(uint32_t n, double seconds, int hub_cpu, const std::vector<int>& client_cpus) {
  vesktest::ChildProcess hub(vesktest::command_for(VESKHUB_PATH, {"-p", "0"}));
  int port = hub_port(hub);
  pin(hub.pid(), hub_cpu);
  usleep(50000);
  long rss_before = rss_kib(hub.pid());

  // Join everyone. A frame to endpoint 0 is routed only once endpoint 0
  // and the sender are both in, so an arrival from every other endpoint
  // means that all are. A probe, retried until it gets through, shows when
  // endpoint 0 itself is in.
  std::vector<std::unique_ptr<Endpoint>> eps;
  for (uint32_t i = 0; i < n; ++i) {
    auto e = std::make_unique<Endpoint>();
    e->index = i;
    e->fd = connect_loopback(port);
    uint8_t id[5];
    id_of(i, id);
    Bytes m = vesktest::join_message("bench", "e" + std::to_string(i));
    Bytes c = vesktest::calcid_message(Bytes(id, id + 5));
    m.insert(m.end(), c.begin(), c.end());
    send_all(e->fd, m.data(), m.size());
    eps.push_back(std::move(e));
  }
  const uint32_t probe_index = 0xFFFFFF;
  {
    Endpoint probe;
    probe.fd = connect_loopback(port);
    uint8_t id[5];
    id_of(probe_index, id);
    Bytes m = vesktest::join_message("bench", "probe");
    Bytes c = vesktest::calcid_message(Bytes(id, id + 5));
    m.insert(m.end(), c.begin(), c.end());
    send_all(probe.fd, m.data(), m.size());
    uint8_t f[FRAME_SIZE];
    build_frame(0, probe_index, f);
    pollfd p = {eps[0]->fd, POLLIN, 0};
    for (int tries = 0; tries < 500; ++tries) {
      send_all(probe.fd, f, FRAME_SIZE);
      if (poll(&p, 1, 10) > 0) break;
    }
  }
  for (uint32_t i = 1; i < n; ++i) {
    uint8_t f[FRAME_SIZE];
    build_frame(0, i, f);
    send_all(eps[i]->fd, f, FRAME_SIZE);
  }
  std::vector<bool> heard(n, false);
  for (uint32_t heard_count = 1; heard_count < n;) {
    Bytes m = read_one(eps[0]->fd);
    uint32_t from = (m[12] << 16) | (m[13] << 8) | m[14];
    if (from < n && !heard[from]) {
      heard[from] = true;
      ++heard_count;
    }
  }
  usleep(100000);
  {
    // Probe frames that got through late.
    uint8_t junk[4096];
    while (recv(eps[0]->fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
  }
  long rss_after = rss_kib(hub.pid());

  size_t threads = std::min<size_t>(client_cpus.size(), n);
  std::vector<Worker> workers(threads);
  for (size_t t = 0; t < threads; ++t) {
    workers[t].total_endpoints = n;
    workers[t].cpu = client_cpus[t];
    workers[t].epfd = epoll_create1(EPOLL_CLOEXEC);
    workers[t].rng.seed(static_cast<unsigned>(1000 + t));
  }
  for (uint32_t i = 0; i < n; ++i) {
    Worker& w = workers[i % threads];
    Endpoint* e = eps[i].get();
    fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = e;
    epoll_ctl(w.epfd, EPOLL_CTL_ADD, e->fd, &ev);
    w.eps.push_back(e);
  }

  // Enough frames in flight to keep the hub busy, about two per endpoint
  // at the largest size.
  size_t window = std::max<size_t>(1, 2048 / n);
  Result sat = run_phase(workers, true, 0, window, seconds, hub.pid());
  printf("%u endpoints\n", n);
  printf(
      "  saturated  %9.0f msg/s routed, %zu in flight, hub CPU %3.0f%%,"
      " latency p50 %.3f ms, p99 %.3f ms%s\n",
      sat.rate, window * n, 100 * sat.hub_cpu, sat.p50_ms, sat.p99_ms,
      sat.failed ? " (an endpoint was closed!)" : "");

  // The goal rate first; when its p99 is not below the bound, lower rates
  // in steps (shorter phases) to show where it is.
  for (int step = 0; step < 5; ++step) {
    double offered = 100000.0 - 20000.0 * step;
    Result paced = run_phase(workers, false, offered, 0, step ? 1.0 : seconds, hub.pid());
    printf(
        "  paced      %9.0f msg/s offered, %.0f routed, hub CPU %3.0f%%,"
        " latency p50 %.3f ms, p99 %.3f ms, lost %lld%s\n",
        offered, paced.rate, 100 * paced.hub_cpu, paced.p50_ms, paced.p99_ms,
        static_cast<long long>(paced.sent) - static_cast<long long>(paced.received),
        paced.failed ? " (an endpoint was closed!)" : "");
    if (paced.p99_ms < 5.0 || paced.failed) break;
  }
  long rss_loaded = rss_kib(hub.pid());
  printf(
      "  memory     hub RSS %ld KiB idle, %ld KiB with all joined (%.2f KiB a connection),"
      " %ld KiB after the load\n",
      rss_before, rss_after, static_cast<double>(rss_after - rss_before) / n, rss_loaded);
  fflush(stdout);
  for (Worker& w : workers) close(w.epfd);
  eps.clear();
  hub.signal(SIGTERM);
  hub.wait(10000);
  std::string log = hub.err();
  if (log.find("refused") != std::string::npos || log.find("queue full") != std::string::npos)
    printf("      hub log shows refusals or slow readers:\n%s", log.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "-s") {
    g_polling = false;
    --argc;
    ++argv;
  }
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  if (!(seconds >= 0.5)) seconds = 0.5;
  if (seconds > 30) seconds = 30;

  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (cpus < 2) cpus = 2;
  int hub_cpu = 0;
  std::vector<int> client_cpus;
  for (int c = 1; c < cpus && client_cpus.size() < 8; ++c) client_cpus.push_back(c);

  printf(
      "veskhub benchmark (%s build): hub on CPU %d, %zu client threads %s, %.1f s per phase,"
      " %zu-byte frames\n",
      VESK_BUILD_TYPE, hub_cpu, client_cpus.size(),
      g_polling ? "polling their sockets" : "sleeping until data comes", seconds, FRAME_SIZE);
  std::vector<uint32_t> sizes = {10, 100, 1000};
  if (argc > 2) {
    sizes.clear();
    for (int i = 2; i < argc; ++i)
      sizes.push_back(static_cast<uint32_t>(std::max(2, atoi(argv[i]))));
  }
  for (uint32_t n : sizes) {
    if (static_cast<rlim_t>(n + 64) > lim.rlim_cur) {
      printf("%5u endpoints: skipped, descriptor limit %llu\n", n,
             static_cast<unsigned long long>(lim.rlim_cur));
      continue;
    }
    try {
      bench_size(n, seconds, hub_cpu, client_cpus);
    } catch (const std::exception& e) {
      printf("%5u endpoints: failed: %s\n", n, e.what());
      return 1;
    }
  }
  return 0;
}
