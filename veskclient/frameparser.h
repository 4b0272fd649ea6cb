#ifndef VESK_FRAMEPARSER_H
#define VESK_FRAMEPARSER_H

#include <cstdint>

#include "result.h"

namespace veskclient {

/// Where the parser sends what it rebuilds: the hub link, or a test's record.
/// A failure stops the parser where it is, so that nothing is said about a
/// frame whose announcement could not be written.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Result checkcalc(const uint8_t* sender) = 0;
  virtual Result sendframetoserver(const uint8_t* recipient, const uint8_t* sender,
                                   const uint8_t* datalen, unsigned datalenval,
                                   const uint8_t* data) = 0;
  virtual Result sendbroadcasttoserver(const uint8_t* sender, const uint8_t* datalen,
                                       unsigned datalenval, const uint8_t* data) = 0;
};

/// The frame text parser (frametext.h gives the layout). Every character
/// acts on its own, so the parser accepts any text and a frame may arrive
/// split over any number of feeds.
class FrameParser {
 public:
  explicit FrameParser(FrameSink* sink) : sink_(sink) {}

  /// Handles one character; a failure of the sink is handed back.
  Result feed(char c);

  /// The frame byte index the next completed byte goes to; 0 between frames.
  int frameindex() const { return frameindex_; }

 private:
  void digit(char c);
  Result end_of_frame();
  Result line_end();

  FrameSink* sink_;

  int frameindex_ = 0;
  uint16_t nibble_ = 1;
  uint8_t tempbyte_ = 0;
  uint8_t broadbyte_ = 0;
  bool fail_ = false;
  uint8_t sender_[5] = {};
  uint8_t recipient_[5] = {};
  uint8_t datalen_[2] = {};
  // Before any length field has been read a data marker stores nothing.
  uint16_t datalenval_ = 0;
  uint8_t data_[256] = {};
  char chRead_ = 0;
  char last_ = 0;
};

}  // namespace veskclient

#endif
