#ifndef VESK_REGISTRY_H
#define VESK_REGISTRY_H

#include <array>
#include <cstdint>
#include <vector>

namespace veskclient {

/// One announced calculator ID, in the byte order its frame carried it.
struct calcknown {
  std::array<uint8_t, 5> SID;
};

/// The known-calculator registry: every sender ID announced to the hub this
/// run, in order of first appearance. It only grows.
class CalcRegistry {
 public:
  /// Records `id`; true when it was not known before and must be announced.
  /// The all-zero ID is never recorded.
  bool learn(const uint8_t* id);

  const std::vector<calcknown>& calcs() const { return local_calcs_; }

 private:
  std::vector<calcknown> local_calcs_;
};

}  // namespace veskclient

#endif
