/*
 * Plays the far side of a serial bridge by forwarding calls to one ArduinoThread, whose port() the
 * client receives after -c.
 */
#ifndef VESK_SIM_SERIALSIDE_H
#define VESK_SIM_SERIALSIDE_H

#include "arduino_thread.h"
#include "bridgeside.h"

namespace vesksim {

/// Calculators behind an Arduino bridge on a pseudo-terminal.
class SerialSide : public BridgeSide {
 public:
  bool start(std::string* err) override { return arduino_.start(err); }
  void stop() override { arduino_.hangup(); }
  std::vector<std::string> client_args() const override { return {"-c", arduino_.port()}; }
  LinkKind kind() const override { return LinkKind::Serial; }
  std::string describe() const override { return "Arduino bridge on " + arduino_.port(); }

  void send(const SimFrame& frame) override;
  std::vector<SimFrame> take_received() override;

 private:
  ArduinoThread arduino_;
  // Index of the first delivery not yet returned; deliveries() is read whole on each call and this
  // skips the old ones.
  size_t taken_ = 0;
};

}  // namespace vesksim

#endif
