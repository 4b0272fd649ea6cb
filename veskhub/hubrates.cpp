#include "hubrates.h"

namespace veskhub {

void HubRates::sample(const std::vector<HubRouter::HubView>& hubs) {
  ++round_;
  for (const auto& h : hubs) {
    auto [it, fresh] = tracks_.try_emplace(*h.name);
    Track& t = it->second;
    // A hub new since the last sample has taken all it counts within that
    // second; one that emptied and came back in between started again.
    uint64_t delta = fresh ? h.messages : h.messages >= t.seen ? h.messages - t.seen : h.messages;
    t.seen = h.messages;
    t.round = round_;
    t.rates.push_back(delta > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delta));
    if (t.rates.size() > SECONDS_KEPT) t.rates.pop_front();
  }
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (it->second.round != round_)
      it = tracks_.erase(it);
    else
      ++it;
  }
}

const std::deque<uint32_t>& HubRates::rates(const std::string& hub) const {
  static const std::deque<uint32_t> none;
  auto it = tracks_.find(hub);
  return it == tracks_.end() ? none : it->second.rates;
}

uint32_t HubRates::last(const std::string& hub) const {
  const auto& r = rates(hub);
  return r.empty() ? 0 : r.back();
}

}  // namespace veskhub
