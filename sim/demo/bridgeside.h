#ifndef VESK_SIM_BRIDGESIDE_H
#define VESK_SIM_BRIDGESIDE_H

#include <string>
#include <vector>

#include "ledger.h"
#include "simframe.h"

namespace vesksim {

/// The local side of one bridge in the demo: the simulated link device and
/// the calculators behind it. Runs on threads of its own; every call is
/// safe from the demo's thread.
class BridgeSide {
 public:
  virtual ~BridgeSide() = default;

  virtual bool start(std::string* err) = 0;
  virtual void stop() = 0;

  /// The link's options for veskclient (-c PORT, -d direct, ...).
  virtual std::vector<std::string> client_args() const = 0;
  /// Environment entries veskclient needs to reach the simulated device.
  virtual std::vector<std::string> client_env() const { return {}; }

  virtual LinkKind kind() const = 0;
  /// Where a person would look: the port path, the USB IDs.
  virtual std::string describe() const = 0;

  /// A calculator behind this bridge sends `frame`.
  virtual void send(const SimFrame& frame) = 0;
  /// Frames that came down from the bridge since the last call; which of
  /// this side's calculators take each is the caller's to decide.
  virtual std::vector<SimFrame> take_received() = 0;
};

}  // namespace vesksim

#endif
