#ifndef VESK_DIRECTLINK_H
#define VESK_DIRECTLINK_H

#include <cstdint>
#include <memory>

#include "activityclock.h"
#include "directusb.h"
#include "locallink.h"
#include "options.h"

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

/// Renders a frame from the calculator as frame text onto `receivebackbuf`:
/// the top bit of byte 11 cleared, sender and recipient exchanged (the text
/// puts the sender first), then the markers and hex digits. `frame` holds
/// `n` bytes; false, and nothing appended, unless 12 <= n <= 298.
bool render_calc_frame(uint8_t* frame, int n, TextQueue* receivebackbuf);

/// The link to a TI-84 Plus on USB: queued hub messages go out as one bulk
/// transfer each; frames from the calculator come in as frame text. A
/// calculator that goes away is looked for again while `persist` is set.
class DirectLink : public LocalLink {
 public:
  DirectLink(int persist, bool verbose) : persist_(persist), verbose_(verbose) {}

  /// The start-up open: one attempt, or repeated attempts while none is
  /// found and `persist` is set. The result of the last open_ti_usb; on 0
  /// the link is active and its activity clock started.
  int startup_open();

  void reconnect() override;
  bool ready_to_deliver() override { return devh_ && dusb_active_; }
  bool deliver(const HubMessage& msg, TextQueue* receivebackbuf) override;
  bool poll_inbound(TextQueue* receivebackbuf) override;
  void watchdog() override;
  int idle_timeout_ms() const override;
  void close() override;

  bool connected() const { return static_cast<bool>(devh_); }

 private:
  int attempt();
  void lost();

  TiDeviceHandle devh_;
  bool dusb_active_ = false;
  int persist_;
  bool verbose_;
  ActivityClock hidtime_;
  int64_t next_attempt_ms_ = 0;
};

/// Opens the calculator at start-up with the messages that go with it; a
/// failure ends the run through cleanupall.
std::unique_ptr<LocalLink> opendirectlink(const Settings& settings);

}  // namespace veskclient

#endif
