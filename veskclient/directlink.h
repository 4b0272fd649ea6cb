#ifndef VESK_DIRECTLINK_H
#define VESK_DIRECTLINK_H

#include <cstdint>
#include <memory>

#include "activityclock.h"
#include "clock.h"
#include "directusb.h"
#include "locallink.h"

namespace veskclient {

// A calculator USB frame, one per bulk transfer either way: recipient (5),
// sender (5), data length (2, little-endian), data. No marker, no trailer.
constexpr int CALC_FRAME_MIN = 12;
constexpr int CALC_FRAME_MAX = 298;
/// One more than the longest frame, so that an overlong transfer shows.
constexpr int CALC_READ_SIZE = 299;

/// Time between two attempts to find the calculator, at start-up and after
/// a loss: a bus scan costs a few directory reads and opens per device, and
/// four a second finds a replugged calculator before anyone notices while
/// keeping the wait near zero CPU.
constexpr int RECONNECT_INTERVAL_MS = 250;

/// The link to a TI-84 Plus on USB: queued hub messages go out as one bulk
/// transfer each; frames from the calculator come in as frame text. A
/// calculator that goes away is looked for again while `persist` is set.
class DirectLink : public LocalLink {
 public:
  DirectLink(std::unique_ptr<CalculatorUsb> devh, int persist, Clock& clock)
      : devh_(std::move(devh)), persist_(persist), clock_(clock), hidtime_(clock) {}

  /// The start-up open: one attempt, or repeated attempts while none is
  /// found and `persist` is set. The result of the last open_ti_usb; on 0
  /// the link is active and its activity clock started.
  int startup_open();

  Result reconnect() override;
  bool ready_to_deliver() override { return devh_->is_open() && dusb_active_; }
  Result deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) override;
  Result poll_inbound(TextQueue* receivebackbuf, bool* appended) override;
  Result watchdog() override;
  int idle_timeout_ms() const override;
  void close() override;

 private:
  int attempt();
  Result lost();
  int64_t now_ms() const { return clock_.now_us() / 1000; }

  std::unique_ptr<CalculatorUsb> devh_;
  bool dusb_active_ = false;
  int persist_;
  Clock& clock_;
  ActivityClock hidtime_;
  int64_t next_attempt_ms_ = 0;
};

}  // namespace veskclient

#endif
