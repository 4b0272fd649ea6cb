#ifndef VESK_HIDDATA_H
#define VESK_HIDDATA_H

#include <usb.h>

#include <memory>

#include "unique_handle.h"

namespace veskclient {

// HID feature reports over libusb 0.1 control transfers.

typedef usb_dev_handle usbDevice_t;

#define USBOPEN_SUCCESS 0      /* device found and opened */
#define USBOPEN_ERR_ACCESS 1   /* a device with the right IDs could not be opened */
#define USBOPEN_ERR_IO 2       /* a string query or a report transfer failed */
#define USBOPEN_ERR_NOTFOUND 3 /* no device with matching IDs and strings */

/// Finds and opens the first device with these IDs whose manufacturer and
/// product strings equal the given ones (both or neither; neither takes
/// the first device that opens). With `_usesReportIDs` set, byte 0 of every
/// report buffer is the report ID and travels on the bus; otherwise it is a
/// placeholder that never does.
int usbhidOpenDevice(usbDevice_t** device, int vendor, const char* vendorName, int product,
                     const char* productName, int _usesReportIDs);

/// Closes the handle; null is ignored.
void usbhidCloseDevice(usbDevice_t* device);

/// Sends one feature report of `len` bytes (byte 0 the report ID or
/// placeholder). 0, or USBOPEN_ERR_IO when not exactly those bytes moved.
int usbhidSetReport(usbDevice_t* device, char* buffer, int len);

/// Reads feature report `reportNumber` into `buffer`; *len is the capacity
/// on entry and the valid bytes (byte 0 counted) on success. 0, or
/// USBOPEN_ERR_IO with *len unchanged.
int usbhidGetReport(usbDevice_t* device, int reportNumber, char* buffer, int* len);

/// `devhid`: owns an open HID device; letting go of it closes the device.
using HidDeviceHandle = UniqueHandle<usbDevice_t, usbhidCloseDevice>;

/// What the HID link does with the bridge: feature reports on one open
/// device, through libusb in the program, a scripted bridge in the tests of
/// the link's logic.
class HidReports {
 public:
  virtual ~HidReports() = default;
  /// usbhidSetReport and usbhidGetReport on the open device.
  virtual int setreport(char* buffer, int len) = 0;
  virtual int getreport(int reportNumber, char* buffer, int* len) = 0;
  /// Closes the device.
  virtual void close() = 0;
};

/// The reports of `devhid` through libusb 0.1.
std::unique_ptr<HidReports> libusb_hid_reports(HidDeviceHandle devhid);

}  // namespace veskclient

#endif
