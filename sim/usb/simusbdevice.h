#ifndef VESK_SIM_SIMUSBDEVICE_H
#define VESK_SIM_SIMUSBDEVICE_H

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usbdescriptors.h"
#include "usbtestbed.h"

namespace vesksim {

/// The setup packet of a control transfer.
struct ControlSetup {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  bool in() const { return (request_type & 0x80) != 0; }
};

/// What a simulated device does with what the host sends it. Called on
/// umockdev's worker thread with no lock held; it must not block.
class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;

  /// A control transfer other than the standard GET_DESCRIPTOR, which the
  /// device answers from its descriptors. For an IN request fill *reply
  /// (at most setup.length bytes are taken); `out` holds an OUT request's
  /// data. 0, or an errno for the host to see (EPIPE is a stall).
  virtual int control(const ControlSetup& setup, const Bytes& out, Bytes* reply) {
    (void)setup;
    (void)out;
    (void)reply;
    return EPIPE;
  }

  /// A bulk or interrupt OUT transfer has been completed.
  virtual void transfer_out(uint8_t endpoint, const Bytes& data) {
    (void)endpoint;
    (void)data;
  }
};

/// The requests a host makes of a device, for counting them and for
/// making them fail.
enum class UsbOp {
  Open,  // a descriptor opened on the device node
  ConnectInfo,
  SetConfiguration,
  ClaimInterface,
  ReleaseInterface,
  Control,
  SubmitOut,
  SubmitIn,
  Reap,
  Discard,
  Other,
};
constexpr int kUsbOpCount = static_cast<int>(UsbOp::Other) + 1;

/// One USB device on a testbed, played at the kernel's usbdevfs interface:
/// a program on the testbed finds it, opens it and moves data through the
/// real libusb. Thread-safe: the test drives it while umockdev's worker
/// thread answers the program.
class SimUsbDevice {
 public:
  SimUsbDevice(UsbTestbed* testbed, UsbDeviceInfo info, UsbDeviceModel* model = nullptr);
  /// Unplugs. The programs that used the device must have ended.
  ~SimUsbDevice();
  SimUsbDevice(const SimUsbDevice&) = delete;
  SimUsbDevice& operator=(const SimUsbDevice&) = delete;

  const UsbDeviceInfo& info() const;

  /// Plugs the device in under a new device number; false (with the
  /// testbed's reason in *error) when the node cannot be made.
  bool plug(std::string* error = nullptr);
  /// Pulls the cable: the node goes away, and every request on a
  /// descriptor still open on it fails with ENODEV from now on, pending
  /// transfers included.
  void unplug();
  bool plugged() const;
  /// The device node while plugged in, e.g. /dev/bus/usb/001/002.
  std::string node() const;

  /// Queues one IN transfer: it answers the next read on `endpoint`. One
  /// longer than the read goes out in the endpoint's packets: a read of
  /// whole packets takes what fits and the rest waits for the next read; a
  /// read that ends within a packet overflows and loses the rest.
  void queue_in(uint8_t endpoint, Bytes data);
  size_t in_queued(uint8_t endpoint) const;

  /// The oldest OUT transfer received on `endpoint`, waiting for one up to
  /// timeout_ms. False when none came.
  bool wait_out(uint8_t endpoint, Bytes* data, int timeout_ms);
  /// Every OUT transfer received on `endpoint` and not yet taken.
  std::vector<Bytes> take_out(uint8_t endpoint);

  /// While held, OUT transfers are taken but not completed: the host's
  /// write waits as it would on a device that does not read. Releasing
  /// completes them in order.
  void hold_out(bool hold);
  /// Transfers submitted and not yet completed, by direction.
  int out_in_flight() const;
  int in_in_flight() const;

  /// The next `times` requests of kind `op` fail with `err`.
  void fail_next(UsbOp op, int err, int times = 1);
  /// Pulls the cable at the next request of kind `op`, which then fails.
  void unplug_at(UsbOp op);

  /// Descriptors open on the device node now, over all plugs.
  int open_handles() const;
  /// Interfaces claimed now.
  int claims() const;
  /// Requests seen so far, by kind.
  int count(UsbOp op) const;
  /// Every control transfer the device was asked for, oldest first.
  std::vector<ControlSetup> control_log() const;

  /// libusb 0.1 as Debian ships it throws away a short bulk read that
  /// completes in its last poll after the read's deadline: it discards the
  /// URB it has just reaped and reports a time-out. A real calculator's
  /// frame that arrives in the last millisecond of a read is lost that
  /// way; so is the simulation's, only more often, since it answers polls
  /// a millisecond at a time. By default the device sees the discard of a
  /// URB it has already handed over and offers the data again to the next
  /// read, so that tests see no losses the bridge cannot prevent;
  /// host_drops() counts the occasions.
  void redeliver_host_drops(bool on);
  int host_drops() const;

  /// Polls `pred` until it holds or timeout_ms passes.
  static bool wait_until(const std::function<bool()>& pred, int timeout_ms);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vesksim

#endif
