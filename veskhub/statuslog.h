#ifndef VESKHUB_STATUSLOG_H
#define VESKHUB_STATUSLOG_H

#include "hubstats.h"
#include "net.h"

namespace veskhub {

/// The counters line in the log every so many seconds, for those who read
/// the hub through journald rather than a browser.
class StatusLog {
 public:
  StatusLog(asio::io_context& io, const HubStats& stats, unsigned seconds);
  void start();

 private:
  void wait();

  asio::steady_timer timer_;
  const HubStats& stats_;
  std::chrono::seconds interval_;
};

}  // namespace veskhub

#endif
