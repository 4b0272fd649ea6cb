#ifndef VESK_HIDLINK_H
#define VESK_HIDLINK_H

#include <cstdint>
#include <memory>

#include "activityclock.h"
#include "hiddata.h"
#include "locallink.h"
#include "options.h"

namespace veskclient {

/// Feature report sizes and numbers of the VeskBridge firmware.
constexpr int HID_REPORT_SIZE = 300;
constexpr int HID_STATUS_REPORT = 1;
constexpr int HID_FRAME_REPORT_SHORT = 2;  // outbound, body under 34 bytes
constexpr int HID_FRAME_REPORT = 3;        // outbound from 34 bytes, and inbound
constexpr int HID_SHORT_LIMIT = 34;
constexpr uint8_t HID_FULL_REPORT_MARK = 0x42;

/// Opens the bridge with its fixed identity; null after "error finding"
/// when it cannot. On success the two names point at the identity strings.
usbDevice_t* openDevice(const char*& vendorname_, const char*& productname_);

/// The text for a usbhidOpenDevice result.
char* usbErrorMessage(int errCode);

/// Renders an inbound frame report (report ID in byte 0) as frame text onto
/// `receivebackbuf`. `len` is the bytes received, byte 0 counted; `report`
/// holds HID_REPORT_SIZE bytes. False, and nothing appended, for a report
/// whose length makes no frame.
bool render_hid_report(const uint8_t* report, int len, TextQueue* receivebackbuf);

/// Builds the outbound frame report for one queued hub message; false when
/// the message cannot travel in a report ("Malformed frame?").
bool build_hid_report(const HubMessage& msg, uint8_t sequence, uint8_t* report);

/// The USB HID bridge: every exchange a feature report, every outbound frame
/// confirmed by its sequence number in the status report.
class HidLink : public LocalLink {
 public:
  explicit HidLink(usbDevice_t* devhid) : devhid_(devhid) {}
  ~HidLink() override { close(); }

  bool ready_to_deliver() override;
  bool deliver(const HubMessage& msg, TextQueue* receivebackbuf) override;
  bool poll_inbound(TextQueue* receivebackbuf) override;
  void watchdog() override;
  void close() override;

 private:
  /// Reads the status report into usbstatusbuf_; false when the read fails.
  bool readstatus();
  [[noreturn]] void stoppedresponding();

  usbDevice_t* devhid_;
  ActivityClock hidtime_;
  uint8_t usbstatusgetid_local_ = 0xFF;
  char usbstatusbuf_[3] = {};
};

/// Finds and opens the bridge at start-up, with the messages that go with
/// it; a bridge that is not there ends the run with status 0.
std::unique_ptr<LocalLink> openhidlink(const Settings& settings);

}  // namespace veskclient

#endif
