#ifndef VESK_SIM_TI84_H
#define VESK_SIM_TI84_H

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "simusbdevice.h"

namespace vesksim {

constexpr uint16_t kTiVendor = 0x0451;
constexpr uint16_t kTi84Plus = 0xE003;
constexpr uint16_t kTi84PlusSE = 0xE008;
constexpr uint8_t kTiInEndpoint = 0x81;
constexpr uint8_t kTiOutEndpoint = 0x02;

/// The USB identity of a TI calculator with the given product ID: vendor
/// 0x0451, configuration 1, one vendor class interface 0 with bulk
/// endpoints 0x81 (IN) and 0x02 (OUT).
UsbDeviceInfo ti_calculator_info(uint16_t product = kTi84Plus);

/// A calculator USB frame: recipient, sender, data length (little-endian),
/// data. One travels in each bulk transfer.
Bytes calc_frame(const std::array<uint8_t, 5>& recipient, const std::array<uint8_t, 5>& sender,
                 const Bytes& data);

/// A TI-84 Plus on the testbed. The calculator's frames are queued as IN
/// transfers; each bulk OUT transfer is one frame it received; it answers
/// the standard GET_STATUS request. Everything SimUsbDevice offers (plug,
/// unplug, faults) is there through device().
class Ti84Calculator : public UsbDeviceModel {
 public:
  explicit Ti84Calculator(UsbTestbed* testbed, uint16_t product = kTi84Plus);

  SimUsbDevice& device() { return device_; }
  bool plug(std::string* error = nullptr) { return device_.plug(error); }
  void unplug() { device_.unplug(); }

  /// The calculator sends these bytes as one bulk transfer (normally a
  /// calc_frame; anything at all for the tests of odd sizes).
  void send(Bytes transfer) { device_.queue_in(kTiInEndpoint, std::move(transfer)); }
  /// Transfers queued and not yet read by the host.
  size_t unread() const { return device_.in_queued(kTiInEndpoint); }

  /// The next transfer the host wrote to the calculator.
  bool receive(Bytes* transfer, int timeout_ms) {
    return device_.wait_out(kTiOutEndpoint, transfer, timeout_ms);
  }

  /// GET_STATUS fails with this errno from now on (0: answered again).
  void fail_status(int err);
  int status_requests() const;

  int control(const ControlSetup& setup, const Bytes& out, Bytes* reply) override;

 private:
  mutable std::mutex mu_;
  int status_error_ = 0;
  int status_requests_ = 0;
  SimUsbDevice device_;  // last: its worker-thread calls use the members above
};

}  // namespace vesksim

#endif
