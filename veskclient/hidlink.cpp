#include "hidlink.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge.h"
#include "log.h"
#include "usbconfig_veskbridge.h"

namespace veskclient {

namespace {

// The pauses between polls of the bridge, in microseconds: the control
// transfers themselves set the pace.
constexpr useconds_t kPollPause = 30;
constexpr useconds_t kAckPause = 50;
constexpr useconds_t kAfterReadPause = 20;

const char vname_[] = {USB_CFG_VENDOR_NAME, 0};
const char pname_[] = {USB_CFG_DEVICE_NAME, 0};

}  // namespace

char* usbErrorMessage(int errCode) {
  static char buffer[80];
  switch (errCode) {
    case USBOPEN_ERR_ACCESS: snprintf(buffer, sizeof buffer, "Access to device denied"); break;
    case USBOPEN_ERR_NOTFOUND:
      snprintf(buffer, sizeof buffer, "The specified device was not found");
      break;
    case USBOPEN_ERR_IO: snprintf(buffer, sizeof buffer, "Communication error with device"); break;
    default: snprintf(buffer, sizeof buffer, "Unknown USB error %d", errCode);
  }
  return buffer;
}

usbDevice_t* openDevice(const char*& vendorname_, const char*& productname_) {
  static const unsigned char rawVid[2] = {USB_CFG_VENDOR_ID};
  static const unsigned char rawPid[2] = {USB_CFG_DEVICE_ID};
  int vid = rawVid[0] + 256 * rawVid[1];
  int pid = rawPid[0] + 256 * rawPid[1];
  usbDevice_t* dev = nullptr;
  int err = usbhidOpenDevice(&dev, vid, vname_, pid, pname_, 1);
  if (err != USBOPEN_SUCCESS) {
    logerr("error finding %s: %s\n", pname_, usbErrorMessage(err));
    return nullptr;
  }
  vendorname_ = vname_;
  productname_ = pname_;
  return dev;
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
  memcpy(report + 4, msg.data() + 5, oldmsgsize - 3);
  // The bridge wants the sender first.
  uint8_t recipient[5];
  memcpy(recipient, report + 4, 5);
  memmove(report + 4, report + 9, 5);
  memcpy(report + 9, recipient, 5);
  return true;
}

bool render_hid_report(const uint8_t* report, int len, TextQueue* receivebackbuf) {
  int buflen = len;
  if (buflen > HID_REPORT_SIZE - 2 || buflen < 2) {
    if (report[0] != HID_FULL_REPORT_MARK) return false;
    if (buflen > HID_REPORT_SIZE - 2) {
      // A full report carries its frame's own length; never render past
      // what was received.
      buflen = report[11] + 256 * report[12] + 12;
      if (buflen > len - 1) buflen = len - 1;
    }
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * buflen + 8);
  for (int j = 0; j < buflen; ++j) {
    switch (j) {
      case 0: text += '|'; break;
      case 5: text += '.'; break;
      case 10: text += ','; break;
      case 12: text += ':'; break;
    }
    text += hex[report[j + 1] >> 4];
    text += hex[report[j + 1] & 15];
  }
  text += ">\n";
  receivebackbuf->append(text);
  return true;
}

bool HidLink::readstatus() {
  usbstatusbuf_[0] = HID_STATUS_REPORT;
  int len = sizeof usbstatusbuf_;
  return usbhidGetReport(devhid_, HID_STATUS_REPORT, usbstatusbuf_, &len) == 0;
}

bool HidLink::ready_to_deliver() {
  if (!readstatus()) return false;
  hidtime_.restart();
  // A frame waiting in the bridge goes first: the inbound poll takes it.
  return usbstatusbuf_[0] == 0;
}

bool HidLink::deliver(const HubMessage& msg, TextQueue* receivebackbuf) {
  (void)receivebackbuf;
  uint8_t report[HID_REPORT_SIZE];
  ++usbstatusgetid_local_;
  if (!build_hid_report(msg, usbstatusgetid_local_, report)) {
    logwarn("Malformed frame?\n");
    return true;
  }
  for (;;) {
    usbhidSetReport(devhid_, reinterpret_cast<char*>(report), HID_REPORT_SIZE);
    do {
      usleep(kAckPause);
      if (hidtime_.expired()) stoppedresponding();
    } while (!readstatus());
    if (static_cast<uint8_t>(usbstatusbuf_[1]) == usbstatusgetid_local_) break;
  }
  hidtime_.restart();
  return true;
}

bool HidLink::poll_inbound(TextQueue* receivebackbuf) {
  usleep(kPollPause);
  if (!readstatus() || usbstatusbuf_[0] == 0) return false;
  uint8_t report[HID_REPORT_SIZE] = {};
  report[0] = HID_FRAME_REPORT;
  int len = HID_REPORT_SIZE - 1;
  if (usbhidGetReport(devhid_, HID_FRAME_REPORT, reinterpret_cast<char*>(report), &len) != 0)
    return false;
  if (!render_hid_report(report, len, receivebackbuf)) {
    usleep(kAfterReadPause);
    return false;
  }
  hidtime_.restart();
  usleep(kAfterReadPause);
  return true;
}

void HidLink::watchdog() {
  if (hidtime_.expired()) stoppedresponding();
}

void HidLink::stoppedresponding() {
  logerr("USB HID bridge stopped responding!\n");
  cleanupall();
}

void HidLink::close() {
  usbhidCloseDevice(devhid_);
  devhid_ = nullptr;
}

std::unique_ptr<LocalLink> openhidlink(const Settings& settings) {
  if (settings.comport) logwarn("Warning: -c command-line option ignored for USBHID Bridge\n");
  const char* vendorname = nullptr;
  const char* productname = nullptr;
  usbDevice_t* devhid = openDevice(vendorname, productname);
  if (!devhid) {
    logerr("USB HID device not plugged in or not detected.\n");
    exit(0);
  }
  logout("USB HID device '%s' by '%s' found and connected!\n", productname, vendorname);
  return std::make_unique<HidLink>(devhid);
}

}  // namespace veskclient
