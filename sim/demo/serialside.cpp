#include "serialside.h"

namespace vesksim {

void SerialSide::send(const SimFrame& f) { arduino_.write_text(frame_text(f)); }

std::vector<SimFrame> SerialSide::take_received() {
  std::vector<Delivery> all = arduino_.deliveries();
  std::vector<SimFrame> out;
  for (; taken_ < all.size(); ++taken_) {
    const Bytes& body = all[taken_].body;
    // A body that holds no frame still counts: the ledger calls it corrupt.
    auto f = from_hub_body(body.data(), body.size());
    out.push_back(f ? *f : SimFrame{});
  }
  return out;
}

}  // namespace vesksim
