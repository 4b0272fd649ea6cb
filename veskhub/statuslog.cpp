#include "statuslog.h"

#include "log.h"

namespace veskhub {

StatusLog::StatusLog(asio::io_context& io, const HubStats& stats, unsigned seconds)
    : timer_(io), stats_(stats), interval_(seconds) {}

void StatusLog::start() {
  timer_.expires_after(interval_);
  wait();
}

void StatusLog::wait() {
  timer_.async_wait([this](const error_code& ec) {
    if (ec) return;
    log_line(describe_stats(stats_));
    // From the last expiry, not from now: the lines keep their pace however
    // long the loop took to come round.
    timer_.expires_at(timer_.expiry() + interval_);
    wait();
  });
}

}  // namespace veskhub
