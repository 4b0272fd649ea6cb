/*
 * Gives a simulated USB device a TI calculator's descriptors and frames, and acts as that device's
 * model to answer its status request.
 */
#include "ti84.h"

#include "simframe.h"

namespace vesksim {

UsbDeviceInfo ti_calculator_info(uint16_t product) {
  UsbDeviceInfo s;
  s.vendor = kTiVendor;
  s.product = product;
  s.bcd_device = 0x0103;
  s.manufacturer = "Texas Instruments Incorporated";
  s.product_name = product == kTi84PlusSE ? "TI-84 Plus Silver Edition" : "TI-84 Plus";
  UsbInterfaceInfo i;
  i.number = 0;
  i.interface_class = 0xFF;
  i.endpoints = {{kTiInEndpoint, 0x02, 64, 0}, {kTiOutEndpoint, 0x02, 64, 0}};
  s.interfaces = {i};
  return s;
}

Bytes calc_frame(const std::array<uint8_t, 5>& recipient, const std::array<uint8_t, 5>& sender,
                 const Bytes& data) {
  // SimFrame takes the sender first, so the two addresses swap places here.
  return usb_frame(SimFrame{sender, recipient, data});
}

// Hands itself to device_ as the model, so control requests for the device arrive at control()
// below.
Ti84Calculator::Ti84Calculator(UsbTestbed* testbed, uint16_t product)
    : device_(testbed, ti_calculator_info(product), this) {}

void Ti84Calculator::fail_status(int err) {
  std::lock_guard<std::mutex> lock(mu_);
  status_error_ = err;
}

int Ti84Calculator::status_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_requests_;
}

int Ti84Calculator::control(const ControlSetup& setup, const Bytes& out, Bytes* reply) {
  (void)out;
  // GET_STATUS to the device: self-powered off, remote wake-up off.
  if (setup.request_type == 0x80 && setup.request == 0 && setup.value == 0 && setup.index == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the error check, so requests made to fail through fail_status() are included.
    ++status_requests_;
    if (status_error_) return status_error_;
    *reply = {0, 0};
    return 0;
  }
  // Any other control request that reaches the model ends as a stall.
  return EPIPE;
}

}  // namespace vesksim
