// Bulk transfers from a calculator on USB: any bytes, any size. Each one
// is rendered as frame text and parsed as the bridge does it. Nothing may
// be read or written outside the transfer, a size outside 12..298 must
// leave no trace, and a frame that is taken must reach the hub side with
// its sender and recipient in place, the top bit of its length cleared.
//
// Input: repeated [size low, size high, size bytes of transfer].
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "directlink.h"
#include "frameparser.h"
#include "frametext.h"
#include "hubmessage.h"
#include "log.h"
#include "textqueue.h"

using namespace veskclient;

namespace {

struct Sent {
  int announcements = 0;
  int frames = 0;
  int broadcasts = 0;
  bool announced_first = true;
  uint8_t sender[5];
  uint8_t recipient[5];
  uint8_t datalen[2];
  unsigned datalenval = 0;
  uint8_t data[MAX_FRAME_DATA];
};

class RecordingSink : public FrameSink {
 public:
  Sent sent;

  Result checkcalc(const uint8_t* sender) override {
    (void)sender;
    sent.announcements++;
    return Result::ok;
  }
  Result sendframetoserver(const uint8_t* recipient, const uint8_t* sender, const uint8_t* datalen,
                           unsigned datalenval, const uint8_t* data) override {
    sent.frames++;
    memcpy(sent.recipient, recipient, 5);
    record(sender, datalen, datalenval, data);
    return Result::ok;
  }
  Result sendbroadcasttoserver(const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
                               const uint8_t* data) override {
    sent.broadcasts++;
    memset(sent.recipient, 0, 5);
    record(sender, datalen, datalenval, data);
    return Result::ok;
  }

 private:
  void record(const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
              const uint8_t* data) {
    if (datalenval > MAX_FRAME_DATA) abort();
    if (sent.announcements == 0) sent.announced_first = false;
    memcpy(sent.sender, sender, 5);
    memcpy(sent.datalen, datalen, 2);
    sent.datalenval = datalenval;
    memcpy(sent.data, data, datalenval);
  }
};

void check(const std::vector<uint8_t>& in, bool taken, const TextQueue& text, const Sent& sent) {
  const int n = static_cast<int>(in.size());
  if (taken != (n >= CALC_FRAME_MIN && n <= CALC_FRAME_MAX)) abort();
  if (!taken) {
    if (!text.empty() || sent.frames || sent.broadcasts || sent.announcements) abort();
    return;
  }
  // Two digits a byte, a marker before bytes 0, 5, 10 and 12, then ">\n".
  if (text.size() != static_cast<size_t>(2 * n + (n > 12 ? 4 : 3) + 2)) abort();
  if (sent.frames + sent.broadcasts != 1 || !sent.announced_first) abort();
  bool broadcast = true;
  for (int i = 0; i < 5; ++i) broadcast &= in[i] == 0;
  if (broadcast != (sent.broadcasts == 1)) abort();
  if (memcmp(sent.sender, &in[5], 5) || memcmp(sent.recipient, &in[0], 5)) abort();
  if (sent.datalen[0] != in[10] || sent.datalen[1] != (in[11] & 0x7F)) abort();
  unsigned length = in[10] | ((in[11] & 0x7F) << 8);
  if (sent.datalenval != (length > MAX_FRAME_DATA ? 1 : length)) abort();
  size_t carried = static_cast<size_t>(n - 12);
  if (memcmp(sent.data, &in[12], std::min<size_t>(sent.datalenval, carried))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_silence();
  RecordingSink sink;
  FrameParser parser(&sink);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = (data[at] | (data[at + 1] << 8)) % 512;
    at += 2;
    if (n > size - at) n = size - at;
    // Exactly the transfer on the heap, so that a step past it shows.
    std::vector<uint8_t> in(data + at, data + at + n);
    std::vector<uint8_t> frame(in);
    at += n;

    TextQueue text;
    bool taken = render_calc_frame(frame.data(), static_cast<int>(frame.size()), &text);
    TextQueue rendered = text;
    sink.sent = Sent();
    char c;
    while (text.pop(&c)) (void)parser.feed(c);
    if (parser.frameindex() != 0) abort();
    check(in, taken, rendered, sink.sent);
  }
  return 0;
}
