#include "frameparser.h"

#include <cstring>

#include "flags.h"
#include "frametext.h"
#include "hubmessage.h"
#include "log.h"

namespace veskclient {

namespace {
// frameindex only matters up to the last data byte it can address; holding
// it there keeps an endless run of digits from overflowing it.
constexpr int kFrameIndexLimit = 12 + static_cast<int>(MAX_FRAME_DATA);
}  // namespace

Result FrameParser::feed(char c) {
  last_ = chRead_;
  chRead_ = c;
  if (verbose && c != '\n') {
    const char fakestring[2] = {c, 0};
    logout("%s", fakestring);
  }
  Result r = Result::ok;
  switch (c) {
    case FRAME_START:
      fail_ = false;
      broadbyte_ = 0;
      frameindex_ = 0;
      break;
    case RECIPIENT_MARK: frameindex_ = 5; break;
    case LENGTH_MARK: frameindex_ = 10; break;
    case DATA_MARK: frameindex_ = 12; break;
    case FRAME_END:
      r = end_of_frame();
      frameindex_ = 0;
      break;
    case '\n':
      r = line_end();
      frameindex_ = 0;
      break;
    case FRAME_FAIL:
      if (verbose) logout(" [FAIL]");
      fail_ = true;
      frameindex_ = 0;
      break;
    default: digit(c); return Result::ok;
  }
  // Every marker discards a high digit that waits for its low digit.
  nibble_ = 1;
  return r;
}

void FrameParser::digit(char c) {
  // Plain char on purpose: bytes 0x80-0xFF count as negative where char is
  // signed and as large where it is not, and the bridges in the field rely
  // on their own build's reading.
  int v;
  if (c <= 0x39)
    v = c - 0x30;
  else if (c <= 0x40)
    v = c;
  else
    v = c - 0x37;

  if (nibble_) {
    tempbyte_ = static_cast<uint8_t>(v * 16);
    nibble_ = 0;
    return;
  }
  tempbyte_ = static_cast<uint8_t>(tempbyte_ + v);

  if (frameindex_ < 5) {
    sender_[frameindex_] = tempbyte_;
  } else if (frameindex_ < 10) {
    recipient_[frameindex_ - 5] = tempbyte_;
    broadbyte_ |= tempbyte_;
  } else if (frameindex_ < 12) {
    datalen_[frameindex_ - 10] = tempbyte_;
  } else if (frameindex_ - 12 < datalenval_) {
    data_[frameindex_ - 12] = tempbyte_;
  }
  if (frameindex_ < kFrameIndexLimit) ++frameindex_;
  nibble_ = 1;

  if (frameindex_ == 12) {
    datalenval_ = static_cast<uint16_t>(datalen_[0] | (datalen_[1] << 8));
    if (datalenval_ > MAX_FRAME_DATA) datalenval_ = 1;
  }
}

Result FrameParser::end_of_frame() {
  if (frameindex_ <= 11) return Result::ok;  // never reached its data: dropped
  if (fail_) return Result::ok;
  if (sink_->checkcalc(sender_) != Result::ok) return Result::end_run;
  if (broadbyte_) {
    if (!verbose) logout("Sent frame of length %d to server\n", datalenval_);
    return sink_->sendframetoserver(recipient_, sender_, datalen_, datalenval_, data_);
  }
  if (!verbose) logout("Sent broadcast of length %d to server\n", datalenval_);
  return sink_->sendbroadcasttoserver(sender_, datalen_, datalenval_, data_);
}

Result FrameParser::line_end() {
  if (frameindex_ > 11 && !fail_ && sink_->checkcalc(sender_) != Result::ok) return Result::end_run;
  memset(sender_, 0, sizeof sender_);
  memset(recipient_, 0, sizeof recipient_);
  if (verbose && last_ != '\n') logout("\n");
  return Result::ok;
}

}  // namespace veskclient
