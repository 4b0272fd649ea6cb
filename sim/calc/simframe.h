#ifndef VESK_SIM_SIMFRAME_H
#define VESK_SIM_SIMFRAME_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesksim {

using CalcId = std::array<uint8_t, 5>;

/// Ten upper-case hex digits, as the hub and the logs show an ID.
std::string idtext(const CalcId& id);

/// A frame between calculators; an all-zero recipient is a broadcast.
struct SimFrame {
  CalcId sender{};
  CalcId recipient{};
  std::vector<uint8_t> data;

  bool broadcast() const { return recipient == CalcId{}; }
};

/// What a bridge sends down for a hub message: its body, frame marker
/// through trailer. Empty when the bytes hold no well-formed frame.
std::optional<SimFrame> from_hub_body(const uint8_t* body, size_t n);

/// A calculator USB frame: recipient, sender, length (LE), data.
std::vector<uint8_t> usb_frame(const SimFrame& frame);
std::optional<SimFrame> from_usb_frame(const uint8_t* bytes, size_t n);

}  // namespace vesksim

#endif
