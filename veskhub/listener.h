#ifndef VESKHUB_LISTENER_H
#define VESKHUB_LISTENER_H

#include <cstdint>
#include <string>

#include "net.h"

namespace veskhub {

/// Opens, binds and listens on a numeric address; false, with the reason in
/// *err, when the address cannot be used or the port is taken.
bool open_listener(asio::ip::tcp::acceptor& acceptor, const std::string& address, uint16_t port,
                   std::string* err);

/// "127.0.0.1:4295" or "[::1]:4295".
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

}  // namespace veskhub

#endif
