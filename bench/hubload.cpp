/*
 * Opens a crowd of TCP connections to a hub on the loopback, sends small frames between them from
 * a few threads, and accounts for every frame. Two control connections join first and show that
 * the hub routes; the endpoints join next, each confirmed by a frame that reaches control 0, and
 * are then dealt out to the workers. A phase runs one thread per worker, each with its own epoll
 * set and endpoints, while the caller samples the hub's CPU time, waits out the grace period and
 * stops them. Only then are the arrivals merged, sorted and compared with the sequence numbers
 * each endpoint used. The calls must come in that order: controls, endpoints, then any number of
 * phases.
 */
#include "hubload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "benchsupport.h"
#include "scripted_hub.h"

namespace veskbench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t ENDPOINT_PREFIX = 0x42;  // first ID byte of the endpoints' calculators
// Differs from the endpoints' prefix, so a control and an endpoint with the same index still have
// different IDs.
constexpr uint8_t CONTROL_PREFIX = 0x43;
// What remains after 17 bytes in front of the data and the trailer behind it: 34 - 18 = 16, which
// is time 8, sequence 4, phase 2 and check 2.
constexpr size_t DATA_SIZE = LOAD_FRAME_SIZE - 18;

// Steady time, so a clock adjustment cannot bend a latency. Send and receive times compare
// directly because both are taken in this process.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

void sleep_until_ns(uint64_t t) {
  std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t)));
}

// The index goes in high byte first: 1000 becomes prefix, 00, 00, 03, E8. take() and
// join_endpoints() put it together again in the same order.
void id_of(uint8_t prefix, uint32_t index, uint8_t* id) {
  id[0] = prefix;
  id[1] = static_cast<uint8_t>(index >> 24);
  id[2] = static_cast<uint8_t>(index >> 16);
  id[3] = static_cast<uint8_t>(index >> 8);
  id[4] = static_cast<uint8_t>(index);
}

// Frame layout: [0..2] header, [3..4] marker, [5..9] recipient, [10..14]
// sender, [15..16] data length, then the data: [17..24] send time, [25..28]
// sequence number, [29..30] phase, [31..32] check over [5..30]; [33] trailer.
constexpr size_t AT_TIME = 17, AT_SEQ = 25, AT_PHASE = 29, AT_CHECK = 31;

// The second sum adds up the first one's running values, so swapped bytes show as well as changed
// ones. Header, marker and trailer lie outside the range; take() compares those by value.
uint16_t check_of(const uint8_t* m) {
  uint32_t a = 1, b = 0;  // Fletcher's sums
  for (size_t i = 5; i < AT_CHECK; ++i) {
    a = (a + m[i]) % 255;
    b = (b + a) % 255;
  }
  return static_cast<uint16_t>(b << 8 | a);
}

// The time lies inside the checked range, so the check is made after it, and sequence number and
// phase must already be in place. The check is copied in host order and take() reads it low byte
// first, which agrees on a little-endian machine.
void stamp(uint8_t* m, uint64_t t) {
  memcpy(m + AT_TIME, &t, sizeof t);
  uint16_t check = check_of(m);
  memcpy(m + AT_CHECK, &check, sizeof check);
}

void build_frame(uint8_t* m, const uint8_t* to, const uint8_t* from, uint32_t seq, uint16_t phase) {
  // The length counts what follows the three header bytes: 34 - 3 = 31. read() adds the 3 back to
  // find the end of a frame.
  m[0] = static_cast<uint8_t>(LOAD_FRAME_SIZE - 3);
  m[1] = 0;
  m[2] = 'f';
  m[3] = 0xFF;
  m[4] = 0x89;
  memcpy(m + 5, to, 5);
  memcpy(m + 10, from, 5);
  m[15] = DATA_SIZE;
  m[16] = 0;
  memcpy(m + AT_SEQ, &seq, sizeof seq);
  memcpy(m + AT_PHASE, &phase, sizeof phase);
  m[LOAD_FRAME_SIZE - 1] = '*';
  stamp(m, now_ns());
}

// Returns a blocking socket that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this the kernel may hold back a small frame until earlier data is acknowledged, and
  // that wait would be measured as the hub's latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// For blocking sockets only: on a non-blocking one a full buffer would be taken for a failure.
bool send_all(int fd, const vesktest::Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A connection closed by the hub gives an error here instead of a SIGPIPE that would end the
    // bench.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void pin_self(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

// One connection with its calculator ID. It owns the descriptor, and its address must not change,
// since the epoll sets and the workers' lists hold plain pointers to it.
struct HubLoad::Endpoint {
  int fd = -1;
  uint32_t index = 0;
  uint8_t id[5] = {};
  std::vector<uint8_t> in;  // the unfinished message of the last read
  std::vector<uint8_t> out;
  // Bytes of out already written. Moving this forward spares shifting the buffer after every
  // partial write.
  size_t out_head = 0;
  uint32_t seq = 0;  // frames made this phase
  // True while the endpoint is in its worker's dirty list, which keeps it from being listed twice.
  bool dirty = false;
  // Set when the hub closes the connection and kept for later phases. Frames made for it are still
  // numbered, then dropped in flush(), so they count as lost.
  bool broken = false;
  ~Endpoint() {
    if (fd >= 0) close(fd);
  }
};

/// What the threads share during a phase.
struct Shared {
  PhaseSpec plan;
  uint16_t phase = 0;
  uint32_t endpoints = 0;
  size_t workers = 0;
  // Times on the now_ns() clock: warm-up runs from start to measure, measurement from measure to
  // stop. Sending ends at stop_ns, receiving goes on.
  uint64_t start_ns = 0, measure_ns = 0, stop_ns = 0;
  // Set after the grace period; this, not stop_ns, ends the threads.
  std::atomic<bool> stop{false};
};

// One thread's share of the load. An endpoint belongs to a single worker, so its buffers need no
// lock; the caller reads the plain counters only after joining the thread.
struct HubLoad::Worker {
  int cpu = -1;
  int epfd = -1;
  std::vector<Endpoint*> eps;
  std::vector<Endpoint*> dirty, still_dirty;
  std::mt19937 rng;
  const std::vector<std::unique_ptr<Endpoint>>* all = nullptr;

  // One phase's findings.
  std::vector<uint64_t> keys;  // sender index << 32 | sequence number, one per arrival
  std::vector<uint32_t> latency_ns;
  uint64_t made = 0, measured = 0, misrouted = 0, corrupt = 0, late = 0;
  bool failed = false;
  // The atomics are the part that the caller watches while the thread runs, to see whether the
  // grace period can be cut short.
  std::atomic<uint64_t> sent{0}, received{0};
  std::atomic<bool> done_sending{false};
  std::thread thread;

  ~Worker() {
    if (epfd >= 0) close(epfd);
  }

  // Draws from n - 1 values and steps over the sender itself. With 10 endpoints and self at 3, the
  // draw is 0 to 8: 2 stays 2, 3 becomes 4, 8 becomes 9. At least two endpoints are needed, or the
  // modulus is zero.
  const Endpoint& random_peer(const Endpoint& self) {
    uint32_t n = static_cast<uint32_t>(all->size());
    uint32_t p = static_cast<uint32_t>(rng() % (n - 1));
    return *(*all)[p >= self.index ? p + 1 : p];
  }

  void mark(Endpoint& e) {
    if (e.dirty) return;
    e.dirty = true;
    dirty.push_back(&e);
  }

  /// A new frame behind whatever waits for the socket.
  void queue_frame(Endpoint& e, uint16_t phase) {
    // Counted when made, not when written, so a frame that never leaves still shows up as lost.
    ++made;
    size_t at = e.out.size();
    e.out.resize(at + LOAD_FRAME_SIZE);
    build_frame(e.out.data() + at, random_peer(e).id, e.id, e.seq++, phase);
    mark(e);
  }

  /// A new frame written at once, stamped right before the write.
  void send_frame(Endpoint& e, uint16_t phase) {
    // With bytes still waiting, a direct write would land in the middle of an unfinished frame, so
    // the new one goes behind them. Its stamp is then the time of queueing, and its wait counts as
    // latency.
    if (e.dirty || e.broken) return queue_frame(e, phase);
    ++made;
    uint8_t m[LOAD_FRAME_SIZE];
    build_frame(m, random_peer(e).id, e.id, e.seq++, phase);
    ssize_t n = send(e.fd, m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    // A full socket buffer can take part of a frame or nothing; the rest waits for flush().
    if (done < sizeof m) {
      e.out.insert(e.out.end(), m + done, m + sizeof m);
      mark(e);
    }
  }

  // One write per endpoint with everything it has waiting, so answers to a batch of arrivals leave
  // together. Endpoints whose socket is full stay listed for the next call.
  void flush() {
    still_dirty.clear();
    for (Endpoint* e : dirty) {
      ssize_t n = e->broken ? 0
                            : send(e->fd, e->out.data() + e->out_head, e->out.size() - e->out_head,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) e->out_head += static_cast<size_t>(n);
      if (e->broken || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        e->out.clear();  // never arrives: counted lost
        e->out_head = 0;
        e->dirty = false;
        continue;
      }
      if (e->out_head == e->out.size()) {
        e->out.clear();
        e->out_head = 0;
        e->dirty = false;
      } else {
        still_dirty.push_back(e);
      }
    }
    dirty.swap(still_dirty);
  }

  // Sorts one arrival into exactly one of corrupt, misrouted, late or received. Contents are
  // checked first, because recipient, sender and phase mean nothing in a damaged frame.
  void take(Endpoint& e, const uint8_t* m, const Shared& sh, uint64_t arrival) {
    if (m[2] != 'f' || m[3] != 0xFF || m[4] != 0x89 || m[15] != DATA_SIZE || m[16] != 0 ||
        m[LOAD_FRAME_SIZE - 1] != '*' || check_of(m) != (m[AT_CHECK] | m[AT_CHECK + 1] << 8) ||
        m[10] != ENDPOINT_PREFIX) {
      ++corrupt;
      return;
    }
    if (memcmp(m + 5, e.id, 5) != 0) {
      ++misrouted;
      return;
    }
    uint32_t sender = static_cast<uint32_t>(m[11]) << 24 | m[12] << 16 | m[13] << 8 | m[14];
    uint16_t phase;
    uint32_t seq;
    uint64_t sent_at;
    memcpy(&phase, m + AT_PHASE, sizeof phase);
    memcpy(&seq, m + AT_SEQ, sizeof seq);
    memcpy(&sent_at, m + AT_TIME, sizeof sent_at);
    // HubLoad::run() uses the sender as an index into the endpoints, so one out of range must not
    // reach the keys.
    if (sender >= sh.endpoints) {
      ++corrupt;
      return;
    }
    if (phase != sh.phase) {
      ++late;
      return;
    }
    keys.push_back(static_cast<uint64_t>(sender) << 32 | seq);
    // Throughput goes by time of arrival, latency below by time of sending. A frame sent just
    // before the end and received in the grace period thus still gives a latency; leaving it out
    // would hide the slowest ones.
    if (arrival >= sh.measure_ns && arrival < sh.stop_ns) ++measured;
    if (!sh.plan.saturated && sent_at >= sh.measure_ns && sent_at < sh.stop_ns)
      latency_ns.push_back(static_cast<uint32_t>(std::min<uint64_t>(arrival - sent_at, ~0u)));
    // One new frame for each arrival keeps the number in flight constant, until the measurement
    // ends and the answers stop.
    if (sh.plan.saturated && arrival < sh.stop_ns) queue_frame(e, sh.phase);
  }

  /// Everything the socket holds, cut into frames.
  void read(Endpoint& e, const Shared& sh, uint8_t* buf, size_t size) {
    for (;;) {
      ssize_t n = recv(e.fd, buf, size, 0);
      // Nothing is missed by returning on an interruption: the epoll set is level-triggered and
      // reports the socket again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        failed = e.broken = true;  // the hub closed it
        // A closed socket stays readable, so left in the set it would wake the thread without end.
        epoll_ctl(epfd, EPOLL_CTL_DEL, e.fd, nullptr);
        return;
      }
      uint64_t arrival = now_ns();
      const uint8_t* p = buf;
      size_t left = static_cast<size_t>(n);
      // A frame cut by the last read is completed by these bytes, so both are parsed as one run.
      if (!e.in.empty()) {
        e.in.insert(e.in.end(), p, p + left);
        p = e.in.data();
        left = e.in.size();
      }
      size_t at = 0;
      while (left - at >= 3) {
        size_t whole = 3u + (p[at] | p[at + 1] << 8);
        if (whole != LOAD_FRAME_SIZE) {
          // Nothing the load sends; where the next message starts is lost.
          ++corrupt;
          at = left;
          break;
        }
        // An incomplete frame is kept for the next read.
        if (left - at < whole) break;
        take(e, p + at, sh, arrival);
        at += whole;
      }
      if (at == left)
        e.in.clear();
      else if (p == e.in.data())
        e.in.erase(e.in.begin(), e.in.begin() + static_cast<long>(at));
      else
        e.in.assign(p + at, p + left);
      // A read that did not fill the buffer has most likely emptied the socket, which saves a call
      // that would only report EAGAIN.
      if (static_cast<size_t>(n) < size) return;
    }
  }

  void run(const Shared& sh) {
    pin_self(cpu);
    if (sh.plan.realtime) {
      sched_param rt = {};
      rt.sched_priority = 5;  // below the hub's
      sched_setscheduler(0, SCHED_FIFO, &rt);
    }
    prctl(PR_SET_TIMERSLACK, 1UL);  // woken when the next frame is due, not up to 50 us later
    keys.clear();
    latency_ns.clear();
    measured = misrouted = corrupt = late = 0;
    failed = false;
    made = 0;
    for (Endpoint* e : eps) {
      e->seq = 0;
      e->in.clear();
    }
    sleep_until_ns(sh.start_ns);
    if (sh.plan.saturated)
      for (Endpoint* e : eps)
        for (size_t i = 0; i < sh.plan.window; ++i) queue_frame(*e, sh.phase);
    // Each thread offers its share at even spacing, the threads staggered.
    const double interval =
        sh.plan.saturated ? 0 : 1e9 * static_cast<double>(sh.workers) / sh.plan.rate;
    // A random start within the first interval. With 4 threads at 20,000 frames a second the
    // interval is 200,000 ns, and each thread begins up to 199,800 ns in.
    double next = static_cast<double>(sh.start_ns) + interval * (rng() % 1000) / 1000.0;
    size_t turn = 0;
    bool sending = true;
    std::vector<uint8_t> buf(64 * 1024);
    epoll_event events[256];
    while (!sh.stop.load(std::memory_order_relaxed)) {
      uint64_t now = now_ns();
      if (sending && now >= sh.stop_ns) sending = false;
      if (sending && !sh.plan.saturated) {
        // The schedule advances by the interval and not from the present time, so a thread that
        // wakes late sends all that is overdue and the offered rate holds.
        for (; next <= static_cast<double>(now); next += interval) {
          send_frame(*eps[turn], sh.phase);
          turn = (turn + 1) % eps.size();
        }
      }
      if (!dirty.empty()) flush();
      // Asleep until a frame comes or the next is due, as a bridge would
      // be: a thread that spins is what the scheduler shares out first.
      uint64_t wait_ns = 1000000;
      // The set watches for input only and would not report a socket that has become writable, so
      // with bytes waiting the thread must not sleep. Otherwise the 1 ms limit lets it notice the
      // stop.
      if (!dirty.empty() || sh.plan.spin)
        wait_ns = 0;
      else if (sending && !sh.plan.saturated)
        wait_ns = std::min<uint64_t>(wait_ns, next > now ? static_cast<uint64_t>(next) - now : 0);
      timespec timeout = {0, static_cast<long>(wait_ns)};
      // Takes its timeout in nanoseconds; epoll_wait's whole milliseconds are too coarse for the
      // gaps between paced frames.
      int n = epoll_pwait2(epfd, events, 256, &timeout, nullptr);
      for (int i = 0; i < n; ++i)
        read(*static_cast<Endpoint*>(events[i].data.ptr), sh, buf.data(), buf.size());
      if (!dirty.empty()) flush();
      sent.store(made, std::memory_order_relaxed);
      received.store(keys.size(), std::memory_order_relaxed);
      // From here made no longer changes: any later arrival is past stop_ns and gets no answer.
      // The release order makes the final sent count visible to whoever sees this flag.
      if (!sending && dirty.empty()) done_sending.store(true, std::memory_order_release);
    }
    for (Endpoint* e : eps) {
      e->out.clear();
      e->out_head = 0;
      e->dirty = false;
    }
    dirty.clear();
  }
};

HubLoad::HubLoad(int port, uint32_t endpoints, const std::vector<int>& cpus)
    : HubLoad(std::vector<int>{port}, endpoints, cpus) {}

HubLoad::HubLoad(std::vector<int> ports, uint32_t endpoints, const std::vector<int>& cpus)
    : ports_(std::move(ports)), count_(endpoints) {
  // No more threads than endpoints, so that none is left without one to send from. An empty CPU
  // list gives one thread on CPU 0.
  size_t threads = std::max<size_t>(1, std::min<size_t>(cpus.size(), endpoints));
  for (size_t t = 0; t < threads; ++t) {
    auto w = std::make_unique<Worker>();
    w->cpu = cpus.empty() ? 0 : cpus[t];
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    // Fixed seeds, so each thread draws the same random numbers in every run.
    w->rng.seed(static_cast<unsigned>(1000 + t));
    // Still empty at this point; join_endpoints() fills it before a phase draws peers from it.
    w->all = &endpoints_;
    workers_.push_back(std::move(w));
  }
}

HubLoad::~HubLoad() = default;

bool HubLoad::join_controls(std::string* err) {
  for (int i = 0; i < 2; ++i) {
    control_[i] = std::make_unique<Endpoint>();
    // With several ports the controls sit on the first and the last, so the frame between them
    // also has to cross from one to the other.
    control_[i]->fd = connect_loopback(i == 0 ? ports_.front() : ports_.back());
    if (control_[i]->fd < 0) return *err = "cannot connect", false;
    id_of(CONTROL_PREFIX, static_cast<uint32_t>(i), control_[i]->id);
    vesktest::Bytes m = vesktest::join_message("bench", "control" + std::to_string(i));
    vesktest::Bytes c =
        vesktest::calcid_message(vesktest::Bytes(control_[i]->id, control_[i]->id + 5));
    m.insert(m.end(), c.begin(), c.end());
    if (!send_all(control_[i]->fd, m)) return *err = "cannot join a control endpoint", false;
  }
  // Routed only once both are in.
  vesktest::Bytes f(LOAD_FRAME_SIZE);
  build_frame(f.data(), control_[0]->id, control_[1]->id, 0, 0);
  pollfd p = {control_[0]->fd, POLLIN, 0};
  // A frame sent before both have joined may go nowhere, so it is sent again every 10 ms, for
  // about 10 seconds in all.
  for (int tries = 0; tries < 1000; ++tries) {
    if (!send_all(control_[1]->fd, f)) return *err = "the hub closed a control endpoint", false;
    if (poll(&p, 1, 10) > 0) {
      // Several copies may be under way by now; they get 20 ms to arrive and are then thrown away.
      usleep(20000);
      uint8_t junk[4096];
      while (recv(control_[0]->fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
      }
      return true;
    }
  }
  return *err = "the hub routes nothing between two joined endpoints", false;
}

bool HubLoad::join_endpoints(std::string* err) {
  std::vector<bool> seen(count_, false);
  uint32_t seen_count = 0;
  std::vector<uint8_t> in;
  // Frames from the endpoints to control 0: each is routed only after its
  // sender's join and announcement, sent before it on the same connection.
  auto hear = [&](int timeout_ms) {
    pollfd p = {control_[0]->fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    uint8_t buf[65536];
    ssize_t n = recv(control_[0]->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    in.insert(in.end(), buf, buf + n);
    size_t at = 0;
    while (in.size() - at >= LOAD_FRAME_SIZE) {
      const uint8_t* m = in.data() + at;
      uint32_t from = static_cast<uint32_t>(m[11]) << 24 | m[12] << 16 | m[13] << 8 | m[14];
      // Counted once per endpoint; leftover frames from the other control are skipped by their
      // prefix.
      if (m[10] == ENDPOINT_PREFIX && from < count_ && !seen[from]) {
        seen[from] = true;
        ++seen_count;
      }
      at += LOAD_FRAME_SIZE;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(at));
  };
  for (uint32_t i = 0; i < count_; ++i) {
    auto e = std::make_unique<Endpoint>();
    e->index = i;
    id_of(ENDPOINT_PREFIX, i, e->id);
    e->fd = connect_loopback(ports_[i % ports_.size()]);
    if (e->fd < 0) return *err = "cannot connect endpoint " + std::to_string(i), false;
    vesktest::Bytes m = vesktest::join_message("bench", "e" + std::to_string(i));
    vesktest::Bytes c = vesktest::calcid_message(vesktest::Bytes(e->id, e->id + 5));
    vesktest::Bytes f(LOAD_FRAME_SIZE);
    build_frame(f.data(), control_[0]->id, e->id, 0, 0);
    m.insert(m.end(), c.begin(), c.end());
    m.insert(m.end(), f.begin(), f.end());
    if (!send_all(e->fd, m)) return *err = "cannot join endpoint " + std::to_string(i), false;
    endpoints_.push_back(std::move(e));
    // Reads along while the others join, so that their frames do not pile up on control 0's
    // connection.
    hear(0);
  }
  // Up to 3000 waits of 10 ms, about 30 seconds when nothing more comes.
  for (int i = 0; i < 3000 && seen_count < count_; ++i) hear(10);
  if (seen_count < count_)
    return *err = std::to_string(count_ - seen_count) + " endpoints never joined", false;
  for (uint32_t i = 0; i < count_; ++i) {
    Endpoint* e = endpoints_[i].get();
    Worker& w = *workers_[i % workers_.size()];
    // Non-blocking only now, since joining relied on send_all() and a phase must never wait on one
    // socket.
    fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = e;
    epoll_ctl(w.epfd, EPOLL_CTL_ADD, e->fd, &ev);
    w.eps.push_back(e);
  }
  return true;
}

PhaseResult HubLoad::run(const PhaseSpec& plan, pid_t hub) {
  Shared sh;
  sh.plan = plan;
  // A new number for each phase is what lets take() recognise a frame left over from an earlier
  // one.
  sh.phase = ++phase_;
  sh.endpoints = count_;
  sh.workers = workers_.size();
  sh.start_ns = now_ns() + 20000000;  // every thread up and pinned first
  sh.measure_ns = sh.start_ns + static_cast<uint64_t>(plan.warmup_s * 1e9);
  sh.stop_ns = sh.measure_ns + static_cast<uint64_t>(plan.measure_s * 1e9);
  for (auto& w : workers_) {
    // Reset before the thread starts; otherwise all_done() could see the flag of the last phase
    // and end the grace period at once.
    w->done_sending = false;
    w->sent = w->received = 0;
    w->thread = std::thread([&w, &sh] { w->run(sh); });
  }
  PhaseResult r;
  sleep_until_ns(sh.measure_ns);
  uint64_t t0 = now_ns();
  int64_t cpu0 = process_cpu_ns(hub);
  sleep_until_ns(sh.stop_ns);
  uint64_t t1 = now_ns();
  int64_t cpu1 = process_cpu_ns(hub);
  // Divided by the time that really passed, since a sleep can overrun. The result is in cores: 1.6
  // s of CPU time over 2 s gives 0.8.
  r.hub_cpu = static_cast<double>(cpu1 - cpu0) / static_cast<double>(t1 - t0);

  // What is still on the way gets the grace period, and no more: a frame
  // that arrives later is late in the next phase, never counted twice.
  const uint64_t grace_end = sh.stop_ns + static_cast<uint64_t>(plan.grace_s * 1e9);
  // The counts are compared only once every worker has finished sending, because until then the
  // sent total can still grow. A lost frame keeps this false, and the grace period then runs its
  // full length.
  auto all_done = [&] {
    uint64_t sent = 0, received = 0;
    for (auto& w : workers_) {
      if (!w->done_sending.load(std::memory_order_acquire)) return false;
      sent += w->sent.load(std::memory_order_relaxed);
      received += w->received.load(std::memory_order_relaxed);
    }
    return received >= sent;
  };
  while (now_ns() < grace_end && !all_done()) usleep(2000);
  sh.stop = true;
  for (auto& w : workers_) w->thread.join();

  std::vector<uint64_t> keys;
  std::vector<uint32_t> latency;
  uint64_t measured = 0;
  for (auto& w : workers_) {
    keys.insert(keys.end(), w->keys.begin(), w->keys.end());
    latency.insert(latency.end(), w->latency_ns.begin(), w->latency_ns.end());
    measured += w->measured;
    r.misrouted += w->misrouted;
    r.corrupt += w->corrupt;
    r.late += w->late;
    r.failed |= w->failed;
  }
  // Each sequence starts at zero in a phase, so its end value is the number of frames made,
  // warm-up included.
  for (auto& e : endpoints_) r.sent += e->seq;
  r.received = keys.size();
  // Sorting brings equal keys together, so a repeat is found by looking at its neighbour.
  std::sort(keys.begin(), keys.end());
  uint64_t distinct = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && keys[i] == keys[i - 1]) {
      ++r.duplicated;
      continue;
    }
    uint32_t sender = static_cast<uint32_t>(keys[i] >> 32);
    if (static_cast<uint32_t>(keys[i]) >= endpoints_[sender]->seq)
      ++r.corrupt;  // a sequence number its sender never used
    else
      ++distinct;
  }
  // Cannot go below zero, as only numbers really used count as distinct. Of 1000 sent and 1003
  // received with 5 repeats, 998 are distinct: 2 lost, 5 duplicated. Misrouted and damaged frames
  // have no key here, so they count as lost too.
  r.lost = r.sent - distinct;
  r.rate = static_cast<double>(measured) / plan.measure_s;
  r.latency_ns = std::move(latency);
  return r;
}

// Reorders the samples, which a full sort would do at greater cost. No samples give 0.
double percentile_ms(std::vector<uint32_t>* samples, double q) {
  if (samples->empty()) return 0;
  // The limit keeps q = 1 inside the vector. For 100 samples, q = 0.999 gives index 99, the
  // greatest.
  size_t k = std::min(samples->size() - 1, static_cast<size_t>(q * samples->size()));
  std::nth_element(samples->begin(), samples->begin() + static_cast<long>(k), samples->end());
  return (*samples)[k] / 1e6;
}

}  // namespace veskbench
