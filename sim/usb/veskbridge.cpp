/*
 * Answers a testbed's USB control requests as a HID bridge would. control() sorts requests by type
 * and passes feature reports to get_report() and set_report(), which drain the queue of inbound
 * reports and log, acknowledge and decode the outbound ones. The test side fills that queue, turns
 * the knobs and waits for results from other threads, so all of this state sits behind mu_, and
 * changed_ wakes the waiters.
 */
#include "veskbridge.h"

#include <algorithm>
#include <chrono>

namespace vesksim {

namespace {

constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kFeature = 3;
constexpr uint8_t kHidReportDescriptor = 0x22;

// Vendor-defined feature reports: 1 the status (2 bytes behind the ID),
// 2 and 3 the frames (299 bytes behind the ID).
const Bytes kReportDescriptor = {
    0x06, 0x00, 0xFF,                                            // usage page: vendor defined
    0x09, 0x01,                                                  // usage 1
    0xA1, 0x01,                                                  // collection: application
    0x15, 0x00,                                                  //   logical minimum 0
    0x26, 0xFF, 0x00,                                            //   logical maximum 255
    0x75, 0x08,                                                  //   report size: 8 bits
    0x85, 0x01, 0x95, 0x02, 0x09, 0x00, 0xB2, 0x02, 0x01,        // report 1, 2 bytes
    0x85, 0x02, 0x96, 0x2B, 0x01, 0x09, 0x00, 0xB2, 0x02, 0x01,  // report 2, 299 bytes
    0x85, 0x03, 0x96, 0x2B, 0x01, 0x09, 0x00, 0xB2, 0x02, 0x01,  // report 3, 299 bytes
    0xC0,                                                        // end collection
};

/// The calculator frame an outbound report carries: sender in bytes 4-8,
/// recipient in 9-13, length in 14-15, data from 16, as far as the
/// report's own length field reaches.
bool frame_of(const Bytes& r, SimFrame* f) {
  // Bytes 0 to 15 are the header, so the fixed-offset reads below need at least 16 bytes.
  if (r.size() < 16) return false;
  size_t length = r[1] | (r[2] << 8);
  // The length in bytes 1-2 counts from byte 1 on: 15 header bytes, then data. A length of 16 thus
  // means one data byte and needs a report of at least 17 bytes.
  if (length < 15 || length + 1 > r.size()) return false;
  std::copy(r.begin() + 4, r.begin() + 9, f->sender.begin());
  std::copy(r.begin() + 9, r.begin() + 14, f->recipient.begin());
  // The smaller of two lengths wins, so padding is left out and the copy stays inside the report:
  // with length 20 and a frame length of 9, only 5 bytes are taken.
  size_t n = std::min<size_t>(r[14] | (r[15] << 8), length - 15);
  f->data.assign(r.begin() + 16, r.begin() + 16 + static_cast<long>(n));
  return true;
}

}  // namespace

UsbDeviceInfo veskbridge_info(const std::string& manufacturer, const std::string& product) {
  UsbDeviceInfo s;
  s.vendor = kBridgeVendor;
  s.product = kBridgeProduct;
  s.bcd_device = 0x0100;
  s.bcd_usb = 0x0110;
  s.max_packet0 = 8;  // a low-speed device
  s.speed = "1.5";
  s.manufacturer = manufacturer;
  s.product_name = product;
  s.max_power = 50;
  UsbInterfaceInfo i;
  i.number = 0;
  i.interface_class = 3;  // HID, no boot protocol
  const uint16_t n = static_cast<uint16_t>(kReportDescriptor.size());
  // The HID descriptor, 9 bytes long. Its last two bytes give the report descriptor's size, low
  // byte first, here 44 and 0; taking it from the table keeps both in step.
  i.class_descriptors = {9,
                         0x21,
                         0x01,
                         0x01,
                         0,
                         1,
                         kHidReportDescriptor,
                         static_cast<uint8_t>(n & 0xFF),
                         static_cast<uint8_t>(n >> 8)};
  i.endpoints = {{kBridgeInterruptIn, 0x03, 8, 100}};
  s.interfaces = {i};
  return s;
}

Bytes inbound_report(const SimFrame& f) {
  Bytes r(kInboundReportSize, 0);
  r[0] = kFullReportMark;
  std::copy(f.sender.begin(), f.sender.end(), r.begin() + 1);
  std::copy(f.recipient.begin(), f.recipient.end(), r.begin() + 6);
  // At most 286 data bytes fit behind the 13-byte header. Longer data is cut, and the length field
  // gives the cut size: 300 bytes become 286, stored as 0x1E, 0x01.
  size_t n = std::min(f.data.size(), kInboundReportSize - 13);
  r[11] = static_cast<uint8_t>(n & 0xFF);
  r[12] = static_cast<uint8_t>(n >> 8);
  std::copy(f.data.begin(), f.data.begin() + static_cast<long>(n), r.begin() + 13);
  return r;
}

VeskBridge::VeskBridge(UsbTestbed* testbed, const std::string& manufacturer,
                       const std::string& product)
    : device_(testbed, veskbridge_info(manufacturer, product), this) {}

void VeskBridge::queue_report(Bytes report) {
  std::lock_guard<std::mutex> lock(mu_);
  // No wake-up is needed here, since the waits watch receipts_ and taken_ only.
  inbound_.push_back(std::move(report));
}

size_t VeskBridge::unread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inbound_.size();
}

std::vector<ReportReceipt> VeskBridge::receipts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return receipts_;
}

// Counts receipts, so resends in a row add nothing: reports A, A, B satisfy n = 2, not 3.
bool VeskBridge::wait_receipts(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return receipts_.size() >= n; });
}

std::vector<SimFrame> VeskBridge::taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

size_t VeskBridge::taken_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_.size();
}

// handed_out_ is an index into taken_, which keeps its entries, so taken() still lists frames
// handed out here. On timeout *frame is left as it was.
bool VeskBridge::receive(SimFrame* frame, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return handed_out_ < taken_.size(); }))
    return false;
  *frame = taken_[handed_out_++];
  return true;
}

void VeskBridge::ack_after_resends(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  ack_after_ = n;
}

void VeskBridge::never_ack(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  never_ack_ = on;
}

void VeskBridge::empty_status(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  empty_status_ = on;
}

void VeskBridge::hold_inbound(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_inbound_ = on;
}

void VeskBridge::stop_answering(int err) {
  std::lock_guard<std::mutex> lock(mu_);
  dead_err_ = err;
}

int VeskBridge::status_reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_reads_;
}

int VeskBridge::frame_reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frame_reads_;
}

int VeskBridge::control(const ControlSetup& s, const Bytes& out, Bytes* reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before anything else, so a dead bridge counts no reads and logs no receipts, and its
  // queue is intact when it answers again.
  if (dead_err_) return dead_err_;
  const bool class_request = (s.request_type & 0x60) == 0x20;
  // The high byte of the value is the report type, the low byte the report ID: 0x0301 is feature
  // report 1.
  const uint8_t type = static_cast<uint8_t>(s.value >> 8);
  const uint8_t id = static_cast<uint8_t>(s.value & 0xFF);
  if (class_request && s.in() && s.request == kGetReport && type == kFeature)
    return get_report(id, reply);
  if (class_request && !s.in() && s.request == kSetReport && type == kFeature)
    return set_report(id, out);
  if (s.request_type == 0x81 && s.request == kGetDescriptor &&
      s.value == kHidReportDescriptor << 8) {
    *reply = kReportDescriptor;
    return 0;
  }
  // GET_STATUS to the device: bus powered, remote wake-up off.
  if (s.request_type == 0x80 && s.request == 0 && s.value == 0 && s.index == 0) {
    *reply = {0, 0};
    return 0;
  }
  return EPIPE;
}

// Called with mu_ held by control(), as is set_report(); locking again here would deadlock.
int VeskBridge::get_report(uint8_t id, Bytes* reply) {
  if (id == kStatusReport) {
    ++status_reads_;
    changed_.notify_all();
    if (!empty_status_) *reply = {static_cast<uint8_t>(inbound_.empty() ? 0 : 1), last_taken_, 0};
    return 0;
  }
  if (id != kFrameReport) return EPIPE;
  // Counted before the stall check, so polls that find nothing show up as well.
  ++frame_reads_;
  changed_.notify_all();
  if (hold_inbound_ || inbound_.empty()) return EPIPE;
  *reply = std::move(inbound_.front());
  inbound_.pop_front();
  return 0;
}

int VeskBridge::set_report(uint8_t id, const Bytes& out) {
  if (id != kShortFrameReport && id != kFrameReport) return EPIPE;
  // Only the latest receipt is compared: A, B, A makes three receipts. Logging comes before the
  // checks below, so even a report too short to hold a sequence number is recorded.
  if (!receipts_.empty() && receipts_.back().bytes == out)
    ++receipts_.back().times;
  else
    receipts_.push_back(ReportReceipt{out, 1, !inbound_.empty()});
  // Notifying before taken_ changes is fine: mu_ stays held until control() returns, so a woken
  // waiter sees the finished state.
  changed_.notify_all();
  if (out.size() < 4) return 0;
  const uint8_t sequence = out[3];
  if (sequence == last_taken_) return 0;  // taken already: the host missed the status
  if (sequence != waiting_) {
    waiting_ = sequence;
    waiting_times_ = 0;
  }
  // With ack_after_ = 2 the first two arrivals return here and the third, the second resend, is
  // acknowledged. While never_ack_ is on, arrivals are not counted.
  if (never_ack_ || ++waiting_times_ <= ack_after_) return 0;
  last_taken_ = sequence;
  // No byte equals -1, so the next new sequence number starts a fresh count.
  waiting_ = -1;
  SimFrame f;
  if (frame_of(out, &f)) taken_.push_back(f);
  return 0;
}

}  // namespace vesksim
