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
  // The report is checked byte by byte against its layout: report type by
  // length, the length, the sequence number, the sender, the recipient,
  // then the datalen and data as the message holds them (not the trailer),
  // and zeros after.
  if (size >= 3) {
    HubMessage msg(data, data + size);
    unsigned length = hub_length(msg.data());
    msg.resize(length + 3);  // a queued block is always length + 3 bytes
    const uint8_t sequence = size > 3 ? data[3] : 7;
    uint8_t out[HID_REPORT_SIZE];
    memset(out, 0xA5, sizeof out);
    bool built = build_hid_report(msg, sequence, out);
    bool fits = length >= 4 && length + 1 <= static_cast<unsigned>(HID_REPORT_SIZE);
    if (built != fits) abort();
    if (built) {
      uint8_t want[HID_REPORT_SIZE] = {};
      want[0] = length < HID_SHORT_LIMIT ? HID_FRAME_REPORT_SHORT : HID_FRAME_REPORT;
      want[1] = static_cast<uint8_t>(length);
      want[2] = static_cast<uint8_t>(length >> 8);
      want[3] = sequence;
      // The body between the marker and the trailer: recipient, sender,
      // datalen, data.
      uint8_t body[HID_REPORT_SIZE] = {};
      for (unsigned i = 0; i + 5 < length + 2; ++i) body[i] = msg[5 + i];
      for (int i = 0; i < 5; ++i) {
        want[4 + i] = body[5 + i];  // sender first
        want[9 + i] = body[i];
      }
      for (unsigned i = 10; i + 5 < length + 2; ++i) want[4 + i] = body[i];
      if (memcmp(out, want, sizeof want) != 0) abort();
    }
  }
  return 0;
}
