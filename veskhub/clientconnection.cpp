#include "clientconnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace veskhub {

ClientConnection::ClientConnection(asio::ip::tcp::socket socket, size_t queue_bound)
    : socket_(std::move(socket)), out_(queue_bound) {}

ClientConnection::Flush ClientConnection::flush() {
  while (!out_.empty()) {
    error_code ec;
    size_t n = socket_.write_some(asio::buffer(out_.data(), out_.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Flush::Blocked;
    if (ec == asio::error::interrupted) continue;
    if (ec) return Flush::Failed;
    out_.consume(n);
  }
  return Flush::Done;
}

void configure_client_socket(asio::ip::tcp::socket& socket) {
  // Each of these only tunes the connection; one that fails leaves it usable.
  error_code ec;
  socket.non_blocking(true, ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  // The system default waits two hours before the first probe; a dead
  // bridge should free its name within minutes.
  int fd = socket.native_handle();
  int idle = 60, interval = 10, count = 6;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

std::string peer_name(const asio::ip::tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  std::string address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(ep.port());
}

}  // namespace veskhub
