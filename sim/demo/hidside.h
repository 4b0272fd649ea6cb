#ifndef VESK_SIM_HIDSIDE_H
#define VESK_SIM_HIDSIDE_H

#include <memory>

#include "bridgeside.h"
#include "usbtestbed.h"
#include "veskbridge.h"

namespace vesksim {

/// Calculators behind a USB HID bridge, on a testbed of its own.
class HidSide : public BridgeSide {
 public:
  bool start(std::string* err) override;
  void stop() override;
  std::vector<std::string> client_args() const override { return {"-d", "usb"}; }
  std::vector<std::string> client_env() const override;
  LinkKind kind() const override { return LinkKind::USBHID; }
  std::string describe() const override;

  void send(const SimFrame& frame) override { bridge_->send(frame); }
  std::vector<SimFrame> take_received() override;

 private:
  std::unique_ptr<UsbTestbed> testbed_;
  std::unique_ptr<VeskBridge> bridge_;  // after the testbed, which must outlive it
};

}  // namespace vesksim

#endif
