#include "clientconnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veskhub {

ClientConnection::~ClientConnection() { ::close(fd_); }

ssize_t ClientConnection::read(uint8_t* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

ClientConnection::Flush ClientConnection::flush() {
  while (!out_.empty()) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Flush::Blocked : Flush::Failed;
    }
    bool all = static_cast<size_t>(n) == out_.size();
    out_.consume(static_cast<size_t>(n));
    // A short write means the socket's buffer is full: asking again at
    // once would only be told so.
    if (!all) return Flush::Blocked;
  }
  return Flush::Done;
}

void configure_client_socket(int fd) {
  // Each of these only tunes the connection; one that fails leaves it usable.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  // The system default waits two hours before the first probe; a dead
  // bridge should free its name within minutes.
  int idle = 60, interval = 10, count = 6;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#ifdef TCP_USER_TIMEOUT
  // Keep-alive probes only an idle connection; while data waits for an
  // acknowledgement, a vanished bridge would hold its name and its IDs until
  // the retransmissions give up, a quarter of an hour. This bounds that.
  unsigned timeout_ms = USER_TIMEOUT_MS;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms);
#endif
}

asio::ip::tcp::endpoint peer_of(int fd) {
  asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (getpeername(fd, ep.data(), &len) != 0) return asio::ip::tcp::endpoint();
  ep.resize(len);
  return ep;
}

std::string peer_name(const asio::ip::tcp::endpoint& peer) {
  if (peer.port() == 0) return "unknown peer";
  std::string address = peer.address().to_string();
  if (peer.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(peer.port());
}

}  // namespace veskhub

namespace veskhub {

PeerAddress peer_address(const asio::ip::tcp::endpoint& peer) {
  if (peer.address().is_v4()) return v4_address(peer.address().to_v4().to_bytes().data());
  PeerAddress a;
  auto sixteen = peer.address().to_v6().to_bytes();
  std::copy(sixteen.begin(), sixteen.end(), a.bytes.begin());
  return a;
}

}  // namespace veskhub
