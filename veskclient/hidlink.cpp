/*
 * Carries hub messages to a USB bridge and brings inbound frames back as text. The status report
 * steers both directions: its first byte tells whether a frame waits in the bridge, its second
 * which outbound sequence number was taken last. ready_to_deliver() reads it before a delivery,
 * deliver() sends until its number comes back, and poll_inbound() fetches a waiting frame. They
 * share hidtime_, which successful exchanges restart and whose expiry ends the run.
 */
#include "hidlink.h"

#include <cstdio>
#include <cstring>

#include "frametext.h"
#include "log.h"
#include "usbconfig_veskbridge.h"

namespace veskclient {

namespace {

// The pauses between polls of the bridge, in microseconds: the control
// transfers themselves set the pace.
constexpr int kPollPause = 30;
constexpr int kAckPause = 50;
constexpr int kAfterReadPause = 20;

const char vname_[] = {USB_CFG_VENDOR_NAME, 0};
const char pname_[] = {USB_CFG_DEVICE_NAME, 0};

}  // namespace

// A code without a text of its own is formatted into a static buffer, so that text holds only
// until the next such call overwrites it.
const char* usbErrorMessage(int errCode) {
  static char buffer[80];
  switch (errCode) {
    case USBOPEN_ERR_ACCESS: return "Access to device denied";
    case USBOPEN_ERR_NOTFOUND: return "The specified device was not found";
    case USBOPEN_ERR_IO: return "Communication error with device";
    default: snprintf(buffer, sizeof buffer, "Unknown USB error %d", errCode); return buffer;
  }
}

HidDeviceHandle openDevice(const char*& vendorname_, const char*& productname_) {
  static const unsigned char rawVid[2] = {USB_CFG_VENDOR_ID};
  static const unsigned char rawPid[2] = {USB_CFG_DEVICE_ID};
  // The ID bytes are stored low byte first: 0x34, 0x12 would make 0x34 + 256 * 0x12 = 0x1234.
  int vid = rawVid[0] + 256 * rawVid[1];
  int pid = rawPid[0] + 256 * rawPid[1];
  usbDevice_t* dev = nullptr;
  int err = usbhidOpenDevice(&dev, vid, vname_, pid, pname_, 1);
  if (err != USBOPEN_SUCCESS) {
    logerr("error finding %s: %s\n", pname_, usbErrorMessage(err));
    return HidDeviceHandle();
  }
  vendorname_ = vname_;
  productname_ = pname_;
  return HidDeviceHandle(dev);
}

bool build_hid_report(const HubMessage& msg, uint8_t sequence, uint8_t* report) {
  const int oldmsgsize = static_cast<int>(hub_length(msg.data()));
  memset(report, 0, HID_REPORT_SIZE);
  report[0] = oldmsgsize < HID_SHORT_LIMIT ? HID_FRAME_REPORT_SHORT : HID_FRAME_REPORT;
  report[1] = static_cast<uint8_t>(oldmsgsize & 0xFF);
  report[2] = static_cast<uint8_t>(oldmsgsize >> 8);
  report[3] = sequence;
  // Recipient through the last data byte must fit behind the 4 header bytes.
  if (oldmsgsize < 4 || 4 + (oldmsgsize - 3) > HID_REPORT_SIZE) return false;
  // Starts at the recipient, behind length, type and markers, and stops before the trailer: a
  // length of 20 means 23 bytes in all, of which bytes 5 to 21 are copied.
  memcpy(report + 4, msg.data() + 5, oldmsgsize - 3);
  // The bridge wants the sender first.
  uint8_t recipient[5];
  memcpy(recipient, report + 4, 5);
  memmove(report + 4, report + 9, 5);
  memcpy(report + 9, recipient, 5);
  return true;
}

bool HidLink::readstatus() {
  usbstatusbuf_[0] = HID_STATUS_REPORT;
  int len = sizeof usbstatusbuf_;
  return devhid_->getreport(HID_STATUS_REPORT, usbstatusbuf_, &len) == 0;
}

bool HidLink::ready_to_deliver() {
  if (!readstatus()) return false;
  hidtime_.restart();
  // A frame waiting in the bridge goes first: the inbound poll takes it.
  return usbstatusbuf_[0] == 0;
}

Result HidLink::deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) {
  (void)receivebackbuf;
  *done = true;
  uint8_t report[HID_REPORT_SIZE];
  // The counter starts at 0xFF, so the first frame is number 0, and it wraps after 255.
  ++usbstatusgetid_local_;
  if (!build_hid_report(msg, usbstatusgetid_local_, report)) {
    // *done stays true: a message that does not fit a report would fail again on each retry and
    // block the queue.
    logwarn("Malformed frame?\n");
    return Result::ok;
  }
  // A status that shows another number makes the same report go out again under the same number.
  // hidtime_ is not restarted in between, so all attempts share one time limit.
  for (;;) {
    devhid_->setreport(reinterpret_cast<char*>(report), HID_REPORT_SIZE);
    do {
      clock_.sleep_us(kAckPause);
      if (hidtime_.expired()) return stoppedresponding();
    } while (!readstatus());
    if (static_cast<uint8_t>(usbstatusbuf_[1]) == usbstatusgetid_local_) break;
  }
  hidtime_.restart();
  return Result::ok;
}

Result HidLink::poll_inbound(TextQueue* receivebackbuf, bool* appended) {
  *appended = false;
  clock_.sleep_us(kPollPause);
  if (!readstatus() || usbstatusbuf_[0] == 0) return Result::ok;
  uint8_t report[HID_REPORT_SIZE] = {};
  report[0] = HID_FRAME_REPORT;
  int len = HID_REPORT_SIZE - 1;
  if (devhid_->getreport(HID_FRAME_REPORT, reinterpret_cast<char*>(report), &len) != 0)
    return Result::ok;
  *appended = render_hid_report(report, len, receivebackbuf);
  if (*appended) hidtime_.restart();
  clock_.sleep_us(kAfterReadPause);
  return Result::ok;
}

Result HidLink::watchdog() {
  if (hidtime_.expired()) return stoppedresponding();
  return Result::ok;
}

Result HidLink::stoppedresponding() {
  logerr("USB HID bridge stopped responding!\n");
  return Result::end_run;
}

}  // namespace veskclient
