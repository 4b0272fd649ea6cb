/*
 * Collects hex digits until an 's' closes the chunk, then decodes them onto the current body and
 * decides whether that body is finished. Errors are only recorded; decoding carries on after them.
 */
#include "chunk_decoder.h"

#include <cstdio>

namespace vesksim {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkDecoder::Result ChunkDecoder::feed(char c) {
  if (c != 's') {
    if (digit_value(c) < 0) {
      char what[64];
      snprintf(what, sizeof what, "character 0x%02X on the line",
               static_cast<unsigned>(static_cast<unsigned char>(c)));
      errors_.push_back(what);
      return kMore;
    }
    digits_.push_back(c);
    return kMore;
  }

  // Rounds down: "ABC" gives one byte, AB, and the odd C is reported and kept only in the text.
  const size_t n = digits_.size() / 2;
  if (digits_.size() % 2) errors_.push_back("odd number of hex digits in a chunk");
  if (n == 0) errors_.push_back("empty chunk");
  if (n > MAX_CHUNK_BYTES) errors_.push_back("chunk of " + std::to_string(n) + " bytes");
  for (size_t i = 0; i < n; ++i)
    current_.body.push_back(
        static_cast<uint8_t>(digit_value(digits_[2 * i]) * 16 + digit_value(digits_[2 * i + 1])));
  current_.chunks.push_back(n);
  last_chunk_ = n;
  current_.text += digits_;
  current_.text.push_back('s');
  digits_.clear();

  if (!body_complete(n)) return kChunk;
  done_ = std::move(current_);
  current_ = Delivery();
  return kBody;
}

bool ChunkDecoder::body_complete(size_t chunk) const {
  if (chunk < MAX_CHUNK_BYTES) return true;
  const Bytes& b = current_.body;
  if (b.size() < 14) return false;
  // The length follows the marker (2) and two IDs (5 each). With 85 data bytes the body is 100
  // long, so the first full chunk leaves it open and the second completes it.
  const size_t datalen = b[12] | (b[13] << 8);
  return b.size() == 15 + datalen;
}

}  // namespace vesksim
