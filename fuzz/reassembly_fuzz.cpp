// The byte stream from the hub, cut into arbitrary reads. What is queued
// must be exactly the complete frame and broadcast messages, in order, as
// a plain walk over the whole stream finds them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log.h"
#include "reassembly.h"

using namespace veskclient;

namespace {

std::vector<HubMessage> reference(const uint8_t* p, size_t n) {
  std::vector<HubMessage> out;
  size_t at = 0;
  while (n - at >= 3) {
    size_t whole = (p[at] | (p[at + 1] << 8)) + 3u;
    if (whole - 3 > MAX_INBOUND_LENGTH) {
      at += whole < n - at ? whole : n - at;
      continue;
    }
    if (n - at < whole) break;
    if (p[at + 2] == 'f' || p[at + 2] == 'b') out.emplace_back(p + at, p + at + whole);
    at += whole;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_silence();
  if (size < 2) return 0;
  // The first two bytes choose the read sizes.
  size_t step = 1 + data[0] % 64, growth = data[1] % 8;
  const uint8_t* stream = data + 2;
  size_t n = size - 2;

  Reassembler r;
  PendingQueue q;
  size_t at = 0;
  while (at < n) {
    size_t chunk = step;
    if (chunk > n - at) chunk = n - at;
    if (chunk > r.space_size()) chunk = r.space_size();
    memcpy(r.space(), stream + at, chunk);
    r.received(chunk, &q);
    if (r.pendbufsize() > Reassembler::kBufferSize - 1) abort();
    at += chunk;
    step += growth;
  }
  std::vector<HubMessage> expected = reference(stream, n);
  if (q.size() != expected.size()) abort();
  for (size_t i = 0; i < expected.size(); ++i)
    if (q[i] != expected[i] || q[i].size() != hub_length(q[i].data()) + 3u) abort();
  return 0;
}
