#include "listener.h"

namespace veskhub {

using asio::ip::tcp;

bool open_listener(tcp::acceptor& acceptor, const std::string& address, uint16_t port,
                   std::string* err) {
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    *err = "bad listen address '" + address + "'";
    return false;
  }
  tcp::endpoint ep(ip, port);
  acceptor.open(ep.protocol(), ec);
  // Lets a restarted hub take its port back while old connections linger
  // in TIME_WAIT; a port that another program listens on still fails.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *err = "cannot listen on " + endpoint_text(ep) + ": " + ec.message();
    acceptor.close(ec);
    return false;
  }
  return true;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(ep.port());
}

}  // namespace veskhub
