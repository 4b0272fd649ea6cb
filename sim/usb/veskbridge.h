#ifndef VESK_SIM_VESKBRIDGE_H
#define VESK_SIM_VESKBRIDGE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "simframe.h"
#include "simusbdevice.h"

namespace vesksim {

constexpr uint16_t kBridgeVendor = 0x16C0;
constexpr uint16_t kBridgeProduct = 0x05DF;
constexpr const char* kBridgeMaker = "vesk.network";
constexpr const char* kBridgeName = "VeskBridge";
constexpr uint8_t kBridgeInterruptIn = 0x81;

constexpr uint8_t kStatusReport = 1;
constexpr uint8_t kShortFrameReport = 2;
constexpr uint8_t kFrameReport = 3;
/// Byte 0 of the firmware's own inbound frame reports, which are always
/// full size and carry their frame's length in their header.
constexpr uint8_t kFullReportMark = 0x42;
constexpr size_t kInboundReportSize = 299;

/// The USB identity of a HID device on the vendor and product IDs that the
/// bridge shares with many others: a HID interface with an interrupt IN
/// endpoint, told apart only by its two strings.
UsbDeviceInfo veskbridge_info(const std::string& manufacturer = kBridgeMaker,
                              const std::string& product = kBridgeName);

/// The firmware's inbound frame report for `frame`: 299 bytes, 0x42, sender,
/// recipient, length (LE), data, zeros.
Bytes inbound_report(const SimFrame& frame);

/// An outbound frame report as the host sent it, and how often in a row.
struct ReportReceipt {
  Bytes bytes;           // the whole transfer, report ID in byte 0
  int times = 1;         // the same bytes, sent again and again (resends)
  bool pending = false;  // the bridge held a frame for the host when it first came
};

/// The USB HID bridge with calculators behind it, on a testbed. Everything
/// travels in feature reports by control transfer, with the report ID in
/// byte 0: the status report 1 ([pending, sequence number last taken, 0]),
/// the outbound frame reports 2 and 3 from the host, the inbound frame
/// report 3 to it. With other strings it plays a foreign device that only
/// shares the IDs. Thread-safe.
class VeskBridge : public UsbDeviceModel {
 public:
  explicit VeskBridge(UsbTestbed* testbed, const std::string& manufacturer = kBridgeMaker,
                      const std::string& product = kBridgeName);

  SimUsbDevice& device() { return device_; }
  const SimUsbDevice& device() const { return device_; }
  bool plug(std::string* error = nullptr) { return device_.plug(error); }
  void unplug() { device_.unplug(); }

  // What the calculators behind the bridge send up.

  /// A calculator sends `frame`: the bridge holds it as a full-size report
  /// and raises its pending flag until the host has read it.
  void send(const SimFrame& frame) { queue_report(inbound_report(frame)); }
  /// Any bytes at all as the answer to the next read of report 3, of any
  /// length (the host asks for at most 299 and takes no more).
  void queue_report(Bytes report);
  /// Reports queued and not yet read by the host.
  size_t unread() const;

  // What came down from the host.

  /// Every outbound frame report received, in order; a run of identical
  /// reports is one receipt.
  std::vector<ReportReceipt> receipts() const;
  /// Waits until `n` distinct reports have come; false on timeout.
  bool wait_receipts(size_t n, int timeout_ms) const;
  /// The frames the bridge took and passed on to its calculators: once
  /// for each report it acknowledged, however often it was sent.
  std::vector<SimFrame> taken() const;
  size_t taken_count() const;
  /// The next frame taken that this call has not handed out before.
  bool receive(SimFrame* frame, int timeout_ms);

  // Knobs for the tests.

  /// A report is acknowledged only once it has been sent again `n` times.
  void ack_after_resends(int n);
  /// Reports are taken in but never acknowledged.
  void never_ack(bool on);
  /// The status report is answered with no bytes at all.
  void empty_status(bool on);
  /// Reads of report 3 stall while the pending flag stays up.
  void hold_inbound(bool on);
  /// Every control request fails with `err` (ETIMEDOUT: the host waited in
  /// vain), or is answered again with 0.
  void stop_answering(int err);

  /// Status reads so far.
  int status_reads() const;
  /// Reads of report 3 so far, answered or not.
  int frame_reads() const;

  int control(const ControlSetup& setup, const Bytes& out, Bytes* reply) override;

 private:
  int set_report(uint8_t id, const Bytes& out);
  int get_report(uint8_t id, Bytes* reply);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Bytes> inbound_;
  std::vector<ReportReceipt> receipts_;
  std::vector<SimFrame> taken_;
  size_t handed_out_ = 0;
  uint8_t last_taken_ = 0xFF;
  int ack_after_ = 0;
  int waiting_ = -1;       // sequence number of the report not yet acknowledged
  int waiting_times_ = 0;  // how often it has come
  bool never_ack_ = false;
  bool empty_status_ = false;
  bool hold_inbound_ = false;
  int dead_err_ = 0;
  int status_reads_ = 0;
  int frame_reads_ = 0;
  SimUsbDevice device_;  // last: its worker-thread calls use the members above
};

}  // namespace vesksim

#endif
