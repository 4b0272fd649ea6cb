/*
 * Remembers five-byte IDs in a vector and finds repeats by a linear search, so a known ID returns
 * false and adds nothing.
 */
#include "registry.h"

#include <algorithm>
#include <cstring>

namespace veskclient {

bool CalcRegistry::learn(const uint8_t* id) {
  static const uint8_t zero[5] = {};
  if (memcmp(id, zero, 5) == 0) return false;
  auto same = [id](const calcknown& c) { return memcmp(c.SID.data(), id, 5) == 0; };
  if (std::any_of(local_calcs_.begin(), local_calcs_.end(), same)) return false;
  calcknown node;
  memcpy(node.SID.data(), id, 5);
  local_calcs_.push_back(node);
  return true;
}

}  // namespace veskclient
