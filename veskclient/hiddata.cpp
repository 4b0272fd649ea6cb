#include "hiddata.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace veskclient {

#define USBRQ_HID_GET_REPORT 0x01
#define USBRQ_HID_SET_REPORT 0x09
#define USB_HID_REPORT_TYPE_FEATURE 3

namespace {

constexpr int kTimeoutMs = 5000;
int usesReportIDs = 0;
int didUsbInit = 0;

/// A string descriptor as 8-bit text: libusb's own read first, then a raw
/// descriptor request in US English for devices that answer only that.
/// Returns the number of characters, or a negative libusb result.
int usbhidGetStringAscii(usb_dev_handle* dev, int index, char* buf, int buflen) {
  int rval = usb_get_string_simple(dev, index, buf, buflen);
  if (rval >= 0) return rval;

  unsigned char raw[256];
  rval = usb_control_msg(dev, USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, (USB_DT_STRING << 8) + index,
                         0x0409, reinterpret_cast<char*>(raw), sizeof raw, kTimeoutMs);
  if (rval < 0) return rval;
  if (buflen < 1) return 0;
  if (rval < 2 || raw[1] != USB_DT_STRING) {
    buf[0] = 0;
    return 0;
  }
  int units = (rval < raw[0] ? rval : raw[0]) / 2;
  int n = 0;
  // Unit 0 is the descriptor's header; each later one a UTF-16LE character.
  for (int i = 1; i < units && n < buflen - 1; ++i, ++n)
    buf[n] = raw[2 * i + 1] == 0 ? static_cast<char>(raw[2 * i]) : '?';
  buf[n] = 0;
  return n;
}

}  // namespace

int usbhidOpenDevice(usbDevice_t** device, int vendor, const char* vendorName, int product,
                     const char* productName, int _usesReportIDs) {
  if (!didUsbInit) {
    usb_init();
    didUsbInit = 1;
  }
  usb_find_busses();
  usb_find_devices();

  int errorCode = USBOPEN_ERR_NOTFOUND;
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
      if (dev->descriptor.idVendor != vendor || dev->descriptor.idProduct != product) continue;
      usb_dev_handle* handle = usb_open(dev);
      if (!handle) {
        errorCode = USBOPEN_ERR_ACCESS;
        logwarn("Warning: cannot open USB device: %s\n", usb_strerror());
        continue;
      }
      if (!vendorName && !productName) {
        *device = handle;
        usesReportIDs = _usesReportIDs;
        return USBOPEN_SUCCESS;
      }
      // Debian's libusb 0.1 hands back a handle even when the device node
      // cannot be opened: the handle has no descriptor, the reason is in
      // usb_strerror() until the next call, and the first request on the
      // handle fails with EBADF. That is an open failure, not an I/O error.
      char openerror[256];
      snprintf(openerror, sizeof openerror, "%s", usb_strerror());
      char string[256];
      int len = usbhidGetStringAscii(handle, dev->descriptor.iManufacturer, string, sizeof string);
      if (len == -EBADF) {
        errorCode = USBOPEN_ERR_ACCESS;
        logwarn("Warning: cannot open USB device: %s\n", openerror);
        usb_close(handle);
        continue;
      }
      if (len < 0) {
        errorCode = USBOPEN_ERR_IO;
        logwarn("Warning: cannot query manufacturer for device: %s\n", usb_strerror());
        usb_close(handle);
        continue;
      }
      errorCode = USBOPEN_ERR_NOTFOUND;
      if (strcmp(string, vendorName) != 0) {
        usb_close(handle);
        continue;
      }
      len = usbhidGetStringAscii(handle, dev->descriptor.iProduct, string, sizeof string);
      if (len < 0) {
        errorCode = USBOPEN_ERR_IO;
        logwarn("Warning: cannot query product for device: %s\n", usb_strerror());
        usb_close(handle);
        continue;
      }
      errorCode = USBOPEN_ERR_NOTFOUND;
      if (strcmp(string, productName) == 0) {
        *device = handle;
        usesReportIDs = _usesReportIDs;
        return USBOPEN_SUCCESS;
      }
      usb_close(handle);
    }
  }
  return errorCode;
}

void usbhidCloseDevice(usbDevice_t* device) {
  if (device) usb_close(device);
}

int usbhidSetReport(usbDevice_t* device, char* buffer, int len) {
  if (!usesReportIDs) {
    buffer++;  // the placeholder never travels
    len--;
  }
  int bytesSent = usb_control_msg(
      device, USB_TYPE_CLASS | USB_RECIP_DEVICE | USB_ENDPOINT_OUT, USBRQ_HID_SET_REPORT,
      USB_HID_REPORT_TYPE_FEATURE << 8 | static_cast<unsigned char>(buffer[0]), 0, buffer, len,
      kTimeoutMs);
  return bytesSent == len ? 0 : USBOPEN_ERR_IO;
}

int usbhidGetReport(usbDevice_t* device, int reportNumber, char* buffer, int* len) {
  char* target = buffer;
  int capacity = *len;
  if (!usesReportIDs) {
    target++;
    capacity--;
  }
  int bytesReceived = usb_control_msg(
      device, USB_TYPE_CLASS | USB_RECIP_DEVICE | USB_ENDPOINT_IN, USBRQ_HID_GET_REPORT,
      USB_HID_REPORT_TYPE_FEATURE << 8 | reportNumber, 0, target, capacity, kTimeoutMs);
  if (bytesReceived < 0) return USBOPEN_ERR_IO;
  *len = bytesReceived;
  if (!usesReportIDs) {
    buffer[0] = static_cast<char>(reportNumber);
    ++*len;
  }
  return 0;
}

namespace {

class LibusbHidReports : public HidReports {
 public:
  explicit LibusbHidReports(HidDeviceHandle devhid) : devhid_(std::move(devhid)) {}
  int setreport(char* buffer, int len) override {
    return usbhidSetReport(devhid_.get(), buffer, len);
  }
  int getreport(int reportNumber, char* buffer, int* len) override {
    return usbhidGetReport(devhid_.get(), reportNumber, buffer, len);
  }
  void close() override { devhid_.reset(); }

 private:
  HidDeviceHandle devhid_;
};

}  // namespace

std::unique_ptr<HidReports> libusb_hid_reports(HidDeviceHandle devhid) {
  return std::make_unique<LibusbHidReports>(std::move(devhid));
}

}  // namespace veskclient
