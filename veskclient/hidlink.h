#ifndef VESK_HIDLINK_H
#define VESK_HIDLINK_H

#include <cstdint>
#include <memory>

#include "activityclock.h"
#include "clock.h"
#include "hiddata.h"
#include "locallink.h"

namespace veskclient {

/// Feature report sizes and numbers of the VeskBridge firmware.
constexpr int HID_REPORT_SIZE = 300;
constexpr int HID_STATUS_REPORT = 1;
constexpr int HID_FRAME_REPORT_SHORT = 2;  // outbound, body under 34 bytes
constexpr int HID_FRAME_REPORT = 3;        // outbound from 34 bytes, and inbound
constexpr int HID_SHORT_LIMIT = 34;
constexpr uint8_t HID_FULL_REPORT_MARK = 0x42;

/// Opens the bridge with its fixed identity; empty after "error finding"
/// when it cannot. On success the two names point at the identity strings.
HidDeviceHandle openDevice(const char*& vendorname_, const char*& productname_);

/// The text for a usbhidOpenDevice result.
const char* usbErrorMessage(int errCode);

/// Builds the outbound frame report for one queued hub message; false when
/// the message cannot travel in a report ("Malformed frame?").
bool build_hid_report(const HubMessage& msg, uint8_t sequence, uint8_t* report);

/// The USB HID bridge: every exchange a feature report, every outbound frame
/// confirmed by its sequence number in the status report.
class HidLink : public LocalLink {
 public:
  HidLink(std::unique_ptr<HidReports> devhid, Clock& clock)
      : devhid_(std::move(devhid)), clock_(clock), hidtime_(clock) {}

  bool ready_to_deliver() override;
  Result deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) override;
  Result poll_inbound(TextQueue* receivebackbuf, bool* appended) override;
  Result watchdog() override;
  void close() override { devhid_->close(); }

 private:
  /// Reads the status report into usbstatusbuf_; false when the read fails.
  bool readstatus();
  Result stoppedresponding();

  std::unique_ptr<HidReports> devhid_;
  Clock& clock_;
  ActivityClock hidtime_;
  uint8_t usbstatusgetid_local_ = 0xFF;
  char usbstatusbuf_[3] = {};
};

}  // namespace veskclient

#endif
