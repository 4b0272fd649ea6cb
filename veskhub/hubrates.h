#ifndef VESKHUB_HUBRATES_H
#define VESKHUB_HUBRATES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "router.h"

namespace veskhub {

/// Messages per second for each virtual hub over the last minutes, for the
/// plots on the status page. Sampled once a second from the router's
/// per-hub message counters; a hub that is gone is forgotten.
class HubRates {
 public:
  static constexpr size_t SECONDS_KEPT = 180;

  /// Takes one second's sample from every hub.
  void sample(const std::vector<HubRouter::HubView>& hubs);

  /// Oldest first; empty for a hub not seen yet.
  const std::deque<uint32_t>& rates(const std::string& hub) const;

  /// The last second's rate, 0 for a hub not seen yet.
  uint32_t last(const std::string& hub) const;

 private:
  struct Track {
    uint64_t seen = 0;  // the hub's counter at the last sample
    uint64_t round = 0;
    std::deque<uint32_t> rates;
  };
  std::unordered_map<std::string, Track> tracks_;
  uint64_t round_ = 0;
};

}  // namespace veskhub

#endif
