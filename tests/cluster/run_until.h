#ifndef VESK_TEST_RUN_UNTIL_H
#define VESK_TEST_RUN_UNTIL_H

#include <chrono>
#include "net.h"

namespace clustertest {

/// Runs `io` until `done` holds; false after the (generous) limit.
template <typename F>
bool run_until(asio::io_context& io, F done, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace clustertest

#endif
