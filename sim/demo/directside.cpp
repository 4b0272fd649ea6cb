#include "directside.h"

namespace vesksim {

bool DirectSide::start(std::string* err) {
  testbed_ = std::make_unique<UsbTestbed>();
  if (!testbed_->ok()) {
    *err = testbed_->error();
    return false;
  }
  calc_ = std::make_unique<Ti84Calculator>(testbed_.get());
  return calc_->plug(err);
}

void DirectSide::stop() {
  if (!calc_) return;
  // Pulled only once umockdev has seen the bridge's descriptor close, or
  // it complains on the terminal.
  SimUsbDevice::wait_until([&] { return calc_->device().open_handles() == 0; }, 2000);
  calc_->unplug();
}

std::vector<std::string> DirectSide::client_env() const { return testbed_->child_env(); }

std::string DirectSide::describe() const {
  // The device node without its /dev/bus/usb/ prefix: bus and device number.
  return "TI-84 Plus on USB " + calc_->device().node().substr(13);
}

void DirectSide::send(const SimFrame& frame) { calc_->send(usb_frame(frame)); }

std::vector<SimFrame> DirectSide::take_received() {
  std::vector<SimFrame> out;
  Bytes t;
  while (calc_->receive(&t, 0)) {
    // A transfer that holds no frame still counts: the ledger calls it corrupt.
    auto f = from_usb_frame(t.data(), t.size());
    out.push_back(f ? *f : SimFrame{});
  }
  return out;
}

}  // namespace vesksim
