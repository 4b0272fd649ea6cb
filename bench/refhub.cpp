// The reference hub that hub_bench holds veskhub against: the same protocol
// and routing (join first, calculator IDs announced and moved, frames to the
// holder of the recipient, broadcasts to the others, the sender checked, a
// newer join taking an endpoint name over, a bound on what waits for a
// reader), and nothing else: no log, no counters, no join deadline. One
// plain epoll loop: every ready connection is read, then every connection
// with output is written once.
//
// Run: refhub [port]   (0 or nothing: a free port; says which on stderr)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hubprotocol.h"

namespace {

constexpr size_t QUEUE_BOUND = 256 * 1024;
constexpr size_t READ_SIZE = 64 * 1024;
constexpr int READS_PER_TURN = 4;
constexpr int MAX_EVENTS = 1024;

struct Hub;

struct Conn {
  int fd = -1;
  Hub* hub = nullptr;
  std::string name;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> tail;  // an unfinished message
  std::vector<uint8_t> out;
  size_t out_head = 0;
  size_t member_index = 0;
  bool dirty = false, watching_out = false, dead = false;
};

struct Hub {
  std::string name;
  std::unordered_map<std::string, Conn*> endpoints;
  std::vector<Conn*> members;
  std::unordered_map<uint64_t, Conn*> holders;
};

uint64_t key_of(const uint8_t* id) {
  uint64_t k = 0;
  for (int i = 0; i < 5; ++i) k = k << 8 | id[i];
  return k;
}

class RefHub {
 public:
  explicit RefHub(int epfd) : epfd_(epfd) {}

  void accept_all(int listener) {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      epoll_event ev = {};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c.get();
      if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        continue;
      }
      conns_.emplace(c.get(), std::move(c));
    }
  }

  void readable(Conn* c) {
    for (int i = 0; i < READS_PER_TURN && !c->dead; ++i) {
      ssize_t n = recv(c->fd, buf_, sizeof buf_, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return kill(c);
      take(c, buf_, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf_) return;
    }
  }

  void writable(Conn* c) { mark(c); }

  /// The end of a turn: every connection with output written once, the
  /// dead ones freed.
  void finish_turn() {
    for (Conn* c : dirty_) {
      c->dirty = false;
      if (c->dead) continue;
      ssize_t n =
          send(c->fd, c->out.data() + c->out_head, c->out.size() - c->out_head, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        kill(c);
        continue;
      }
      if (n > 0) c->out_head += static_cast<size_t>(n);
      bool drained = c->out_head == c->out.size();
      if (drained) {
        std::vector<uint8_t>().swap(c->out);
        c->out_head = 0;
      }
      if (drained == c->watching_out) {
        c->watching_out = !drained;
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP | (drained ? 0u : static_cast<uint32_t>(EPOLLOUT));
        ev.data.ptr = c;
        epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
      }
    }
    dirty_.clear();
    for (Conn* c : dead_) conns_.erase(c);
    dead_.clear();
  }

 private:
  void take(Conn* c, const uint8_t* p, size_t n) {
    if (!c->tail.empty()) {
      // Complete the message that the last read cut short.
      while (c->tail.size() < 2 && n > 0) c->tail.push_back(*p++), --n;
      if (c->tail.size() < 2) return;
      size_t whole = HUB_HEADER_SIZE + (c->tail[0] | (c->tail[1] << 8));
      if (whole > MAX_INBOUND_LENGTH + HUB_HEADER_SIZE) return kill(c);
      size_t more = std::min(whole - c->tail.size(), n);
      c->tail.insert(c->tail.end(), p, p + more);
      p += more;
      n -= more;
      if (c->tail.size() < whole) return;
      std::vector<uint8_t> m;
      m.swap(c->tail);
      handle(c, m.data(), m.size());
    }
    while (n >= 2 && !c->dead) {
      size_t whole = HUB_HEADER_SIZE + (p[0] | (p[1] << 8));
      if (whole > MAX_INBOUND_LENGTH + HUB_HEADER_SIZE) return kill(c);
      if (n < whole) break;
      handle(c, p, whole);
      p += whole;
      n -= whole;
    }
    if (n > 0 && !c->dead) c->tail.assign(p, p + n);
  }

  void handle(Conn* c, const uint8_t* m, size_t size) {
    if (c->dead || size < HUB_HEADER_SIZE) return;
    const uint8_t* body = m + HUB_HEADER_SIZE;
    size_t len = size - HUB_HEADER_SIZE;
    if (!c->hub) {
      if (m[2] != HUB_JOIN || len < 2 || body[0] == 0 || 2u + body[0] > len ||
          2u + body[0] + body[1 + body[0]] != len)
        return kill(c);
      join(c, std::string(body + 1, body + 1 + body[0]),
           std::string(body + 2 + body[0], body + len));
      return;
    }
    switch (m[2]) {
      case HUB_CALCID: announce(c, body, len); break;
      case HUB_FRAME:
      case HUB_BROADCAST: route(c, m, size); break;
      case HUB_JOIN: kill(c); break;
      default: break;
    }
  }

  void join(Conn* c, std::string hubname, std::string name) {
    auto old = hubs_.find(hubname);
    if (old != hubs_.end()) {
      // A newer join takes the name over; the old one goes first, as that
      // may empty and remove its hub.
      auto e = old->second.endpoints.find(name);
      if (e != old->second.endpoints.end()) kill(e->second);
    }
    Hub& h = hubs_[hubname];
    h.name = hubname;
    c->hub = &h;
    c->name = std::move(name);
    c->member_index = c->hub->members.size();
    c->hub->members.push_back(c);
    c->hub->endpoints[c->name] = c;
  }

  void announce(Conn* c, const uint8_t* text, size_t len) {
    if (len != 10) return;
    uint8_t id[5];
    for (int i = 0; i < 10; ++i) {
      int d = text[i] >= '0' && text[i] <= '9'   ? text[i] - '0'
              : text[i] >= 'A' && text[i] <= 'F' ? text[i] - 'A' + 10
                                                 : -1;
      if (d < 0) return;
      id[i / 2] = static_cast<uint8_t>(i % 2 ? id[i / 2] | d : d << 4);
    }
    uint64_t key = key_of(id);
    if (key == 0) return;
    Conn*& holder = c->hub->holders[key];
    if (holder == c) return;
    holder = c;  // moved here, if it was elsewhere
    c->ids.push_back(key);
  }

  void route(Conn* c, const uint8_t* m, size_t size) {
    if (size < HUB_HEADER_SIZE + MIN_FRAME_LENGTH || m[3] != FRAME_MARKER_0 ||
        m[4] != FRAME_MARKER_1)
      return;
    Hub& h = *c->hub;
    auto s = h.holders.find(key_of(m + 10));
    if (s == h.holders.end() || s->second != c) return;  // not the sender's to speak for
    if (m[2] == HUB_FRAME) {
      auto r = h.holders.find(key_of(m + 5));
      if (r != h.holders.end() && r->second != c && !queue(r->second, m, size)) kill(r->second);
      return;
    }
    // Nobody leaves the member list while it is walked.
    for (Conn* to : h.members)
      if (to != c && !queue(to, m, size)) overflowed_.push_back(to);
    for (Conn* to : overflowed_) kill(to);
    overflowed_.clear();
  }

  /// False when the reader is too far behind.
  bool queue(Conn* to, const uint8_t* m, size_t size) {
    if (to->out.size() - to->out_head + size > QUEUE_BOUND) return false;
    if (to->out.empty()) to->out.reserve(1024);
    if (to->out_head > 0 && to->out_head >= to->out.size() / 2) {
      to->out.erase(to->out.begin(), to->out.begin() + static_cast<long>(to->out_head));
      to->out_head = 0;
    }
    to->out.insert(to->out.end(), m, m + size);
    if (!to->watching_out) mark(to);
    return true;
  }

  void mark(Conn* c) {
    if (c->dirty) return;
    c->dirty = true;
    dirty_.push_back(c);
  }

  /// Out of every table at once; freed at the end of the turn, as events
  /// of this turn may still name it.
  void kill(Conn* c) {
    if (c->dead) return;
    c->dead = true;
    close(c->fd);
    if (Hub* h = c->hub) {
      for (uint64_t key : c->ids) {
        auto k = h->holders.find(key);
        if (k != h->holders.end() && k->second == c) h->holders.erase(k);
      }
      Conn* last = h->members.back();
      h->members[c->member_index] = last;
      last->member_index = c->member_index;
      h->members.pop_back();
      auto e = h->endpoints.find(c->name);
      if (e != h->endpoints.end() && e->second == c) h->endpoints.erase(e);
      if (h->members.empty()) hubs_.erase(h->name);
    }
    dead_.push_back(c);
  }

  int epfd_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, Hub> hubs_;
  std::vector<Conn*> dirty_, dead_, overflowed_;
  uint8_t buf_[READ_SIZE];
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(argc > 1 ? atoi(argv[1]) : 0));
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fprintf(stderr, "refhub: cannot listen: %s\n", strerror(errno));
    return 2;
  }
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &ev);
  fprintf(stderr, "refhub listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));

  auto hub = std::make_unique<RefHub>(epfd);
  std::vector<epoll_event> events(MAX_EVENTS);
  for (;;) {
    int n = epoll_wait(epfd, events.data(), MAX_EVENTS, -1);
    for (int i = 0; i < n; ++i) {
      Conn* c = static_cast<Conn*>(events[i].data.ptr);
      if (!c) {
        hub->accept_all(listener);
        continue;
      }
      if (c->dead) continue;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hub->readable(c);
      if (!c->dead && (events[i].events & EPOLLOUT)) hub->writable(c);
    }
    hub->finish_turn();
  }
}
