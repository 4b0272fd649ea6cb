#include "server.h"

#include <csignal>
#include <cstring>

#include "log.h"

namespace veskhub {

namespace {

using asio::ip::tcp;

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

HubServer::HubServer(asio::io_context& io, bool verbose)
    : io_(io), acceptor_(io), signals_(io, SIGINT, SIGTERM, SIGUSR1), accept_retry_(io),
      join_sweep_(io), verbose_(verbose), router_(this, verbose) {}

HubServer::~HubServer() = default;

bool HubServer::listen(const std::string& address, uint16_t port, std::string* err) {
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    *err = "bad listen address '" + address + "'";
    return false;
  }
  tcp::endpoint ep(ip, port);
  acceptor_.open(ep.protocol(), ec);
  // Lets a restarted hub take its port back while old connections linger
  // in TIME_WAIT; a port that another program listens on still fails.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *err = "cannot listen on " + (ip.is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(port) + ": " + ec.message();
    acceptor_.close(ec);
    return false;
  }
  return true;
}

std::string HubServer::listening_on() const {
  error_code ec;
  tcp::endpoint ep = acceptor_.local_endpoint(ec);
  std::string address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(ep.port());
}

void HubServer::start() {
  wait_signal();
  accept_next();
  sweep_unjoined();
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
  join_sweep_.expires_after(std::chrono::seconds(1));
  join_sweep_.async_wait([this](const error_code& ec) {
    if (!ec) sweep_unjoined();
  });
}

void HubServer::accept_next() {
  acceptor_.async_accept(
      [this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void HubServer::on_accept(const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!out_of_descriptors(ec)) {
      accept_next();  // the client gave up before it was accepted
      return;
    }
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
  accept_failing_ = false;
  configure_client_socket(socket);
  std::string peer = peer_name(socket);
  ConnId id = next_id_++;
  auto c = std::make_unique<ClientConnection>(std::move(socket), OUTBOUND_QUEUE_BOUND);
  ClientConnection& conn = *c;
  conns_.emplace(id, std::move(c));
  router_.connected(id, peer);
  wait_readable(id, conn);
  accept_next();
}

void HubServer::wait_readable(ConnId id, ClientConnection& c) {
  c.socket().async_wait(tcp::socket::wait_read,
                        [this, id](const error_code& ec) { on_readable(id, ec); });
}

void HubServer::on_readable(ConnId id, const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (ec) {
    gone(id);
    return;
  }
  error_code rec;
  size_t n = it->second->socket().read_some(asio::buffer(readbuf_), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    wait_readable(id, *it->second);
    return;
  }
  if (rec == asio::error::interrupted) {
    asio::post(io_, [this, id] { on_readable(id, error_code()); });
    return;
  }
  if (rec) {
    gone(id);  // end of stream or reset
    return;
  }
  router_.received(id, readbuf_.data(), n);

  // The router may have closed this connection.
  it = conns_.find(id);
  if (it == conns_.end()) return;
  if (n == readbuf_.size()) {
    // More may be waiting, and readiness is reported only when new data
    // comes: read again, but behind every other connection that is ready.
    asio::post(io_, [this, id] { on_readable(id, error_code()); });
  } else {
    wait_readable(id, *it->second);
  }
}

bool HubServer::deliver(ConnId to, const uint8_t* bytes, size_t size) {
  auto it = conns_.find(to);
  if (it == conns_.end()) return true;  // already gone; nothing to give up
  ClientConnection& c = *it->second;
  if (!c.queue(bytes, size)) return false;
  if (!c.flush_scheduled && !c.waiting_writable) {
    c.flush_scheduled = true;
    to_flush_.push_back(to);
    if (!flush_posted_) {
      // Queued behind the reads that are ready now, so that what they
      // bring for one reader goes out in one write.
      flush_posted_ = true;
      asio::post(io_, [this] { flush_pending(); });
    }
  }
  return true;
}

void HubServer::flush_pending() {
  flush_posted_ = false;
  // gone() only tells the router, which delivers nothing in return, so the
  // list does not grow while it is walked.
  for (size_t i = 0; i < to_flush_.size(); ++i) {
    ConnId id = to_flush_[i];
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    it->second->flush_scheduled = false;
    flush(id, *it->second);
  }
  to_flush_.clear();
}

void HubServer::flush(ConnId id, ClientConnection& c) {
  switch (c.flush()) {
    case ClientConnection::Flush::Done: break;
    case ClientConnection::Flush::Blocked: wait_writable(id, c); break;
    case ClientConnection::Flush::Failed: gone(id); break;
  }
}

void HubServer::wait_writable(ConnId id, ClientConnection& c) {
  c.waiting_writable = true;
  c.socket().async_wait(tcp::socket::wait_write,
                        [this, id](const error_code& ec) { on_writable(id, ec); });
}

void HubServer::on_writable(ConnId id, const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second->waiting_writable = false;
  if (ec) {
    gone(id);
    return;
  }
  flush(id, *it->second);
}

void HubServer::gone(ConnId id) {
  router_.disconnected(id);
  conns_.erase(id);
}

void HubServer::close(ConnId id) { conns_.erase(id); }

void HubServer::log(const std::string& line) { log_line(line); }
void HubServer::warn(const std::string& line) { log_warning(line); }

void HubServer::wait_signal() {
  signals_.async_wait([this](const error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGUSR1) {
      log(describe_stats(router_.stats()));
      wait_signal();
      return;
    }
    log(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    stop();
  });
}

void HubServer::stop() {
  error_code ec;
  acceptor_.close(ec);
  accept_retry_.cancel();
  join_sweep_.cancel();
  signals_.cancel(ec);
  conns_.clear();
  if (verbose_) log(describe_stats(router_.stats()));
  io_.stop();
}

}  // namespace veskhub
