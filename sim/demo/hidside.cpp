#include "hidside.h"

#include "directside.h"

namespace vesksim {

bool HidSide::start(std::string* err) {
  testbed_ = std::make_unique<UsbTestbed>();
  if (!testbed_->ok()) {
    *err = testbed_->error();
    return false;
  }
  bridge_ = std::make_unique<VeskBridge>(testbed_.get());
  return bridge_->plug(err);
}

void HidSide::stop() {
  if (!bridge_) return;
  // Pulled only once umockdev has seen the bridge's descriptor close, or
  // it complains on the terminal.
  SimUsbDevice::wait_until([&] { return bridge_->device().open_handles() == 0; }, 2000);
  bridge_->unplug();
}

std::vector<std::string> HidSide::client_env() const { return testbed_->child_env(); }

std::string HidSide::describe() const {
  return std::string("USB HID bridge ") + kBridgeName + " on USB " +
         bridge_->device().node().substr(13);
}

std::vector<SimFrame> HidSide::take_received() {
  std::vector<SimFrame> out;
  SimFrame f;
  while (bridge_->receive(&f, 0)) out.push_back(f);
  return out;
}

}  // namespace vesksim
