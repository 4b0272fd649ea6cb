#include "directusb.h"

#include <unistd.h>
#include <cerrno>

#include "flags.h"
#include "log.h"

namespace veskclient {

namespace {

int didUsbInit = 0;

constexpr uint8_t USB_GET_STATUS_TYPE = 0x80;  // device to host, standard, device
constexpr uint8_t USB_GET_STATUS = 0;
constexpr int CALC_CHECK_TIMEOUT_MS = 5000;

bool accepted(const struct usb_device* dev) {
  return dev->descriptor.idVendor == VID_TI &&
         (dev->descriptor.idProduct == PID_TI84P_SE || dev->descriptor.idProduct == PID_TI84P);
}

struct usb_device* find_calculator() {
  for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
      if (accepted(dev)) return dev;
  return nullptr;
}

}  // namespace

int open_ti_usb(usb_dev_handle*& device) {
  if (!didUsbInit) {
    usb_init();
    didUsbInit = 1;
  }
  // Rescanning on every call is what finds a calculator plugged back in.
  usb_find_busses();
  usb_find_devices();
  device = nullptr;

  struct usb_device* dev = find_calculator();
  if (!dev) return -1;
  device = usb_open(dev);
  if (!device) return -2;

  int r = usb_set_configuration(device, TI_CONFIGURATION);
  if (r == -EBADF) {
    // Debian's libusb hands back a handle even when it could not open the
    // device node (no permission, or the node just went): the first request
    // is the one that fails. That is a calculator that could not be opened.
    usb_close(device);
    device = nullptr;
    return -2;
  }
  if (r < 0) {
    logout("usb_set_configuration (%s).\n", usb_strerror());
    return r;
  }
  r = usb_claim_interface(device, TI_INTERFACE);
  if (r < 0) logerr("usb_claim_interface error %s\n", usb_strerror());
  return r;
}

void close_ti_device(usb_dev_handle* device) {
  if (!device) return;
  usb_release_interface(device, TI_INTERFACE);
  usb_close(device);
  usleep(1000);
}

int send_ti_buffer(usb_dev_handle* device, char* buffer, int len) {
  int r = usb_bulk_write(device, outEP, buffer, len, TI_WRITE_TIMEOUT_MS);
  if (r == len) return 0;
  logerr("usb_bulk_write (%s).\n", usb_strerror());
  return r;
}

int recv_ti_buffer(usb_dev_handle* device, char* buffer, int len) {
  int n = usb_bulk_read(device, inEP, buffer, len, TI_READ_TIMEOUT_MS);
  if (n > 0 && verbose) {
    logout("Received %d bytes\n", n);
    // The library never reports more than it was asked for; the bound keeps
    // it that way here whatever it says.
    for (int i = 0; i < n && i < len; ++i) logout("%02X ", static_cast<unsigned char>(buffer[i]));
    logout("\n");
  }
  if (n >= 0) return n;
  if (n == -ETIMEDOUT) return 0;
  if (verbose) lognote("usb_bulk_read %d (%s).\n", n, usb_strerror());
  return n;
}

namespace {

class LibusbCalculator : public CalculatorUsb {
 public:
  int open() override {
    usb_dev_handle* h = nullptr;
    int r = open_ti_usb(h);
    devh_.reset(h);
    return r;
  }
  bool is_open() const override { return static_cast<bool>(devh_); }
  int send(char* buffer, int len) override { return send_ti_buffer(devh_.get(), buffer, len); }
  int recv(char* buffer, int len) override { return recv_ti_buffer(devh_.get(), buffer, len); }
  int get_status() override {
    char controlbuffer[2];
    return usb_control_msg(devh_.get(), USB_GET_STATUS_TYPE, USB_GET_STATUS, 0, 0, controlbuffer,
                           sizeof controlbuffer, CALC_CHECK_TIMEOUT_MS);
  }
  void close() override { devh_.reset(); }

 private:
  TiDeviceHandle devh_;
};

}  // namespace

std::unique_ptr<CalculatorUsb> libusb_calculator() { return std::make_unique<LibusbCalculator>(); }

}  // namespace veskclient
