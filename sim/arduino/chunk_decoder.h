#ifndef VESK_SIM_CHUNK_DECODER_H
#define VESK_SIM_CHUNK_DECODER_H

#include <cstddef>
#include <string>
#include <vector>

#include "frame_text.h"

namespace vesksim {

/// Body bytes in the longest chunk a bridge may send down.
constexpr size_t MAX_CHUNK_BYTES = 50;

/// One hub message body as the Arduino received it.
struct Delivery {
  Bytes body;                  // frame marker through trailer
  std::vector<size_t> chunks;  // body bytes in each chunk, in order
  std::string text;            // the characters on the line, each chunk's 's' included
};

/// Turns the characters a bridge writes down the line (hex digit pairs,
/// each chunk closed by 's') back into chunks and message bodies.
///
/// The line does not say where a body ends, but a body never shares a
/// chunk with the next one: it ends at its first chunk shorter than
/// MAX_CHUNK_BYTES, or, when its size is a multiple of that, where its own
/// data length field says (marker through trailer is 15 + data length).
class ChunkDecoder {
 public:
  enum Result { kMore, kChunk, kBody };

  /// Takes one character; kChunk when it closed a chunk, kBody when that
  /// chunk also completed a body (then see delivery()).
  Result feed(char c);

  /// The body that the last kBody completed.
  const Delivery& delivery() const { return done_; }

  /// Body bytes in the chunk that the last kChunk or kBody closed.
  size_t last_chunk() const { return last_chunk_; }

  /// Everything a bridge must never send: characters other than upper-case
  /// hex digits and 's', odd digit counts, empty or oversized chunks.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  bool body_complete(size_t chunk) const;

  Delivery current_;
  Delivery done_;
  std::string digits_;
  size_t last_chunk_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace vesksim

#endif
