#include "server.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "listener.h"
#include "log.h"

namespace veskhub {

namespace {

using asio::ip::tcp;

/// Reads of one connection in one turn, of the whole read buffer each: a
/// sender with more waiting is read again next turn, behind the others.
constexpr int READS_PER_TURN = 4;

/// Connections taken from the backlog at one wake-up: a burst of connects
/// is taken in few wake-ups without keeping the connected waiting long.
constexpr int ACCEPTS_PER_WAKE = 64;

/// Descriptors kept free of bridge connections for everything else the
/// process opens: status viewers, a log, the configuration file.
constexpr size_t SPARE_DESCRIPTORS = 64;

/// Near the descriptor limit, a peer that already has this many
/// connections gets no more: the rest is for those that have few.
constexpr size_t FEW_CONNECTIONS = 4;

/// A connection not yet joined after this long may be closed to make room
/// at the descriptor limit: a bridge sends its join at once.
constexpr auto UNJOINED_GRACE = std::chrono::seconds(2);

/// IDs and connections freed since the high point after which the freed
/// memory is handed back to the system.
constexpr size_t GIVE_BACK_AFTER = 4096;

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n > 2 ? n - 2 : 0;  // "." and ".."
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

HubServer::HubServer(asio::io_context& io, bool verbose, std::string config)
    : io_(io), acceptor_(io), signals_(io, SIGINT, SIGTERM, SIGUSR1),
      config_path_(std::move(config)), accept_retry_(io), join_sweep_(io), poller_(io),
      verbose_(verbose), router_(this, verbose) {
  // Without a file SIGHUP keeps its usual meaning and ends the hub.
  error_code ec;
  if (!config_path_.empty()) signals_.add(SIGHUP, ec);
}

HubServer::~HubServer() = default;

bool HubServer::listen(const std::string& address, uint16_t port, std::string* err) {
  if (!open_listener(acceptor_, address, port, err)) return false;
  error_code ec;
  // Accepting goes on until the backlog is empty.
  acceptor_.non_blocking(true, ec);
  if (ec) {
    *err = "cannot listen on " + listening_on() + ": " + ec.message();
    acceptor_.close(ec);
    return false;
  }
  if (!poller_.open(err)) {
    acceptor_.close(ec);
    return false;
  }
  return true;
}

std::string HubServer::listening_on() const {
  error_code ec;
  return endpoint_text(acceptor_.local_endpoint(ec));
}

void HubServer::start() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    size_t limit = static_cast<size_t>(lim.rlim_cur), used = open_descriptors() + SPARE_DESCRIPTORS;
    capacity_ = limit > used ? limit - used : 0;
    reserve_ = capacity_ / 16;
  }
  wait_signal();
  accept_next();
  wait_ready();
  sweep_unjoined();
}

const ClientConnection* HubServer::connection(ConnId id) const {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void HubServer::sweep_unjoined() {
  // One timer for all: a connection is closed within a second of its
  // deadline, which is as good as a timer of its own and costs nothing per
  // connection.
  auto deadline = std::chrono::steady_clock::now() - std::chrono::seconds(JOIN_TIMEOUT_S);
  std::vector<ConnId> late;
  for (const auto& [id, c] : conns_)
    if (c->accepted < deadline && !router_.joined(id)) late.push_back(id);
  for (ConnId id : late)
    router_.refuse_unjoined(id, "no join within " + std::to_string(JOIN_TIMEOUT_S) + " seconds");
  unjoined_.clear();
  for (const auto& [id, c] : conns_)
    if (!router_.joined(id)) unjoined_.push_back(id);
  std::sort(unjoined_.begin(), unjoined_.end());
  give_back_memory();
  // A wake-up the poller should have given but did not would leave
  // connections unserved; a turn now and then bounds that to a second.
  schedule_turn();
  join_sweep_.expires_after(std::chrono::seconds(1));
  join_sweep_.async_wait([this](const error_code& ec) {
    if (!ec) sweep_unjoined();
  });
}

void HubServer::accept_next() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (!ec) accept_ready();
  });
}

void HubServer::accept_ready() {
  for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accept_failing_ = false;
      add_connection(fd);
      continue;
    }
    error_code ec(errno, asio::error::get_system_category());
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (!out_of_descriptors(ec)) continue;  // the client gave up before it was accepted
    if (make_room()) continue;
    // Accepting again at once would fail again at once and spin; the
    // connection waits in the backlog until a descriptor is free.
    if (!accept_failing_) log_error("accept failed: " + ec.message() + "; retrying every 100 ms");
    accept_failing_ = true;
    accept_retry_.expires_after(std::chrono::milliseconds(100));
    accept_retry_.async_wait([this](const error_code& wec) {
      if (!wec) accept_next();
    });
    return;
  }
  accept_next();
}

void HubServer::add_connection(int fd) {
  configure_client_socket(fd);
  ConnId id = next_id_++;
  auto c = std::make_unique<ClientConnection>(fd, peer_of(fd), OUTBOUND_QUEUE_BOUND);
  std::string peer = peer_name(c->peer());
  if (!admit(id, peer_address(c->peer()), peer)) return;  // closed as `c` goes
  if (!poller_.add(fd, id)) {
    const char* why = strerror(errno);
    log_error("cannot serve " + peer + ": " + why);
    router_.disconnected(id);
    return;
  }
  conns_.emplace(id, std::move(c));
  unjoined_.push_back(id);
}

bool HubServer::admit(ConnId id, const PeerAddress& address, const std::string& peer) {
  // Near the limit, one peer with many connections must not take the last
  // descriptors from the bridges of every other peer.
  if (capacity_ && conns_.size() + reserve_ >= capacity_ &&
      router_.connections_from(address) >= FEW_CONNECTIONS) {
    ++reserve_refusals_;
    uint32_t now = now_ms();
    if (reserve_refusals_ == 1 || now - reserve_log_ms_ >= 1000) {
      warn("refused " + peer + ": " + std::to_string(conns_.size()) +
           " connections, near the descriptor limit, and " + address.text() + " has " +
           std::to_string(router_.connections_from(address)) + " (" +
           std::to_string(reserve_refusals_) + " refused so)");
      reserve_log_ms_ = now;
    }
    return false;
  }
  return router_.connected(id, address, peer);
}

bool HubServer::make_room() {
  // The oldest connection that has not joined is the one least likely to
  // be a bridge; one that has just connected gets its chance to join.
  auto grace = std::chrono::steady_clock::now() - UNJOINED_GRACE;
  while (!unjoined_.empty()) {
    ConnId id = unjoined_.front();
    auto it = conns_.find(id);
    if (it == conns_.end() || router_.joined(id)) {
      unjoined_.pop_front();
      continue;
    }
    if (it->second->accepted > grace) return false;
    unjoined_.pop_front();
    router_.refuse_unjoined(id, "not joined, closed to make room at the descriptor limit", true);
    return true;
  }
  return false;
}

void HubServer::give_back_memory() {
  // The allocator keeps what a flood of connections or IDs used once it is
  // freed; after a large fall it is handed back, so that the hub's size
  // follows what it holds now.
  size_t held = router_.id_count() + router_.connection_count();
  if (held >= held_peak_) {
    held_peak_ = held;
    return;
  }
  if (held_peak_ - held < GIVE_BACK_AFTER) return;
  held_peak_ = held;
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void HubServer::wait_ready() {
  if (waiting_ready_ || stopped_) return;
  waiting_ready_ = true;
  poller_.async_wait([this](const error_code& ec) {
    waiting_ready_ = false;
    if (!ec) turn();
  });
}

void HubServer::schedule_turn() {
  if (turn_posted_ || in_turn_ || stopped_) return;
  turn_posted_ = true;
  asio::post(io_, [this] {
    turn_posted_ = false;
    if (!stopped_) turn();
  });
}

void HubServer::turn() {
  in_turn_ = true;
  // A turn takes as many ready connections as the event array holds and
  // then writes: the readers get what was routed for them while the hub
  // reads the rest in the next turn, instead of all waiting for all reads.
  int n = poller_.ready(events_.data(), static_cast<int>(events_.size()));
  bool more = n == static_cast<int>(events_.size());  // left ready, with no new event to come
  for (int i = 0; i < n; ++i) serve(events_[i], &more);
  flush_pending();
  in_turn_ = false;
  // The kernel reports a connection to the io_context's wait only when
  // something new happens on it; one left ready is served in a turn of its
  // own, after whatever else waits in the io_context.
  if (more)
    schedule_turn();
  else
    wait_ready();
}

void HubServer::serve(const epoll_event& ev, bool* more) {
  ConnId id = ev.data.u64;
  if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_from(id, more);
  if (!(ev.events & EPOLLOUT)) return;
  auto it = conns_.find(id);  // the read may have ended it
  if (it == conns_.end()) return;
  ClientConnection& c = *it->second;
  c.waiting_writable = false;
  if (!c.flush_scheduled) {
    c.flush_scheduled = true;
    to_flush_.push_back(id);
  }
}

void HubServer::read_from(ConnId id, bool* more) {
  for (int i = 0; i < READS_PER_TURN; ++i) {
    auto it = conns_.find(id);  // gone already, or closed by the router
    if (it == conns_.end()) return;
    ssize_t n = it->second->read(readbuf_.data(), readbuf_.size());
    if (n == -1) return;  // nothing more just now
    if (n <= 0) {
      gone(id);  // end of stream or reset
      return;
    }
    router_.received(id, readbuf_.data(), static_cast<size_t>(n));
    // A stream socket hands over all it holds, up to the buffer's size: a
    // short read leaves nothing behind.
    if (static_cast<size_t>(n) < readbuf_.size()) return;
  }
  *more = true;
}

bool HubServer::deliver(ConnId to, const uint8_t* bytes, size_t size) {
  auto it = conns_.find(to);
  if (it == conns_.end()) return true;  // already gone; nothing to give up
  ClientConnection& c = *it->second;
  if (!c.queue(bytes, size)) return false;
  if (!c.flush_scheduled && !c.waiting_writable) {
    c.flush_scheduled = true;
    to_flush_.push_back(to);
    // Delivered from outside a turn (posted work): a turn writes it.
    if (!in_turn_) schedule_turn();
  }
  return true;
}

void HubServer::flush_pending() {
  // gone() only tells the router, which delivers nothing in return, so the
  // list does not grow while it is walked.
  for (size_t i = 0; i < to_flush_.size(); ++i) {
    ConnId id = to_flush_[i];
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    ClientConnection& c = *it->second;
    c.flush_scheduled = false;
    switch (c.flush()) {
      case ClientConnection::Flush::Done:
        c.waiting_writable = false;
        if (!c.watching_writable) break;
        poller_.watch_writable(c.fd(), id, false);
        c.watching_writable = false;
        if (verbose_) log("output to " + peer_name(c.peer()) + " flows again");
        break;
      case ClientConnection::Flush::Blocked:
        c.waiting_writable = true;
        if (c.watching_writable) break;
        poller_.watch_writable(c.fd(), id, true);
        c.watching_writable = true;
        if (verbose_)
          log("output to " + peer_name(c.peer()) + " waits for the reader, " +
              std::to_string(c.queued()) + " bytes queued");
        break;
      case ClientConnection::Flush::Failed: gone(id); break;
    }
  }
  to_flush_.clear();
}

void HubServer::gone(ConnId id) {
  router_.disconnected(id);
  conns_.erase(id);
}

size_t HubServer::queued_bytes() const {
  size_t n = 0;
  for (const auto& c : conns_) n += c.second->queued();
  return n;
}

void HubServer::close(ConnId id) { conns_.erase(id); }

void HubServer::log(const std::string& line) { log_line(line); }
void HubServer::warn(const std::string& line) { log_warning(line); }

void HubServer::wait_signal() {
  signals_.async_wait([this](const error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGUSR1 || sig == SIGHUP) {
      if (sig == SIGUSR1)
        log(describe_stats(router_.stats()));
      else
        reload();
      wait_signal();
      return;
    }
    log(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    stop();
  });
}

void HubServer::reload() {
  AccessConfig config;
  std::string err;
  if (!load_access_config(config_path_, &config, &err)) {
    log_error("configuration not reloaded, the rules in force stay: " + err);
    return;
  }
  log("configuration reloaded from " + config_path_);
  router_.set_access(std::move(config));
}

void HubServer::stop() {
  error_code ec;
  stopped_ = true;
  acceptor_.close(ec);
  accept_retry_.cancel();
  join_sweep_.cancel();
  signals_.cancel(ec);
  poller_.close();
  conns_.clear();
  if (verbose_) log(describe_stats(router_.stats()));
  io_.stop();
}

}  // namespace veskhub
