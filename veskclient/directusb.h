#ifndef VESK_DIRECTUSB_H
#define VESK_DIRECTUSB_H

#include <usb.h>

#include <cstdint>
#include <memory>

#include "unique_handle.h"

namespace veskclient {

// Access to one TI-84 Plus family calculator on USB through libusb 0.1:
// find, open, one bulk write, one bulk read, release. What the bytes mean
// and when to retry is the link's business (directlink.h).

constexpr int VID_TI = 0x0451;

/// TI's USB product IDs; only the two TI-84 Plus models are opened.
enum UsbPid {
  PID_UNKNOWN = 0,
  PID_TIGLUSB = 0xE001,
  PID_TI89TM = 0xE004,
  PID_TI84P = 0xE003,
  PID_TI84P_SE = 0xE008,
  PID_NSPIRE = 0xE012,
};

constexpr int inEP = 0x81;   // bulk IN, calculator to host
constexpr int outEP = 0x02;  // bulk OUT, host to calculator

constexpr int TI_CONFIGURATION = 1;
constexpr int TI_INTERFACE = 0;
constexpr int TI_WRITE_TIMEOUT_MS = 5000;
constexpr int TI_READ_TIMEOUT_MS = 500;

/// Opens the first TI-84 Plus or Silver Edition on any bus, selects
/// configuration 1 and claims interface 0. 0: open; -1: none found (device
/// NULL); -2: found but usb_open failed (device NULL); any other negative:
/// the library's error from configuring or claiming, with `device` left
/// open for the caller to close.
int open_ti_usb(usb_dev_handle*& device);

/// Releases interface 0 and closes; NULL is ignored. The caller clears its
/// own variable.
void close_ti_device(usb_dev_handle* device);

/// One bulk write of `len` bytes. 0 when all went out; otherwise the count
/// written or the library's negative error.
int send_ti_buffer(usb_dev_handle* device, char* buffer, int len);

/// One bulk read of at most `len` bytes: the count, 0 when nothing came in
/// time, or the library's negative error.
int recv_ti_buffer(usb_dev_handle* device, char* buffer, int len);

/// `devh`: owns an open calculator handle; letting go of it releases the
/// interface and closes the handle.
using TiDeviceHandle = UniqueHandle<usb_dev_handle, close_ti_device>;

/// What the direct link does with the calculator: the calls above on one
/// `devh` with libusb in the program, a scripted calculator in the tests of
/// the link's logic.
class CalculatorUsb {
 public:
  virtual ~CalculatorUsb() = default;
  /// open_ti_usb; a handle it leaves open stays open until close().
  virtual int open() = 0;
  /// Whether `devh` is set.
  virtual bool is_open() const = 0;
  /// send_ti_buffer and recv_ti_buffer.
  virtual int send(char* buffer, int len) = 0;
  virtual int recv(char* buffer, int len) = 0;
  /// The liveness check: a standard GET_STATUS request to the device, the
  /// library's result.
  virtual int get_status() = 0;
  /// Releases and closes `devh`, when it is set.
  virtual void close() = 0;
};

/// The calculator through libusb 0.1.
std::unique_ptr<CalculatorUsb> libusb_calculator();

}  // namespace veskclient

#endif
