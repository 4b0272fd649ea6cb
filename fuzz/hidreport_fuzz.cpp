// Reports from the USB HID bridge, and hub messages going down to it: any
// bytes, any received length. Nothing may be read or written outside the
// report or the message, and what is rendered must parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frameparser.h"
#include "frametext.h"
#include "hidlink.h"
#include "log.h"

using namespace veskclient;

namespace {

class NullSink : public FrameSink {
 public:
  Result checkcalc(const uint8_t*) override { return Result::ok; }
  Result sendframetoserver(const uint8_t*, const uint8_t*, const uint8_t*, unsigned n,
                           const uint8_t*) override {
    if (n > 256) abort();
    return Result::ok;
  }
  Result sendbroadcasttoserver(const uint8_t*, const uint8_t*, unsigned n,
                               const uint8_t*) override {
    if (n > 256) abort();
    return Result::ok;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_silence();
  if (size < 2) return 0;
  // Inbound: the first two bytes give the count the transfer returned,
  // which is never more than the 299 bytes asked for.
  int len = (data[0] | (data[1] << 8)) % HID_REPORT_SIZE;
  uint8_t report[HID_REPORT_SIZE] = {};
  size_t n = size - 2 < static_cast<size_t>(len) ? size - 2 : static_cast<size_t>(len);
  memcpy(report, data + 2, n);
  TextQueue text;
  if (render_hid_report(report, len, &text)) {
    if (text.size() > 2 * 298 + 6) abort();
    NullSink sink;
    FrameParser parser(&sink);
    char c;
    while (text.pop(&c)) (void)parser.feed(c);
  }

  // Outbound: the same bytes as a queued hub message of exactly its size.
  if (size >= 3) {
    HubMessage msg(data, data + size);
    unsigned length = hub_length(msg.data());
    msg.resize(length + 3);  // a queued block is always length + 3 bytes
    uint8_t out[HID_REPORT_SIZE];
    build_hid_report(msg, 7, out);
  }
  return 0;
}
