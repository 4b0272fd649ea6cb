#ifndef VESK_SIM_DIRECTSIDE_H
#define VESK_SIM_DIRECTSIDE_H

#include <memory>

#include "bridgeside.h"
#include "ti84.h"
#include "usbtestbed.h"

namespace vesksim {

/// One TI-84 Plus plugged straight into USB, on a testbed of its own.
class DirectSide : public BridgeSide {
 public:
  bool start(std::string* err) override;
  void stop() override;
  std::vector<std::string> client_args() const override { return {"-d", "direct"}; }
  std::vector<std::string> client_env() const override;
  LinkKind kind() const override { return LinkKind::DirectUSB; }
  std::string describe() const override;

  void send(const SimFrame& frame) override;
  std::vector<SimFrame> take_received() override;

 private:
  std::unique_ptr<UsbTestbed> testbed_;
  std::unique_ptr<Ti84Calculator> calc_;  // after the testbed, which must outlive it
};

}  // namespace vesksim

#endif
