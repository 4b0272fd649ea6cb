#ifndef VESKHUB_NET_H
#define VESKHUB_NET_H

// The hub's one event loop is Boost.Asio's, so that anything else that runs
// on an io_context (the HTTP side, timers, posted work) shares it. Every file
// of the hub includes Asio through here.
#include <boost/asio.hpp>

namespace asio = boost::asio;

namespace veskhub {
using error_code = boost::system::error_code;
}  // namespace veskhub

#endif
