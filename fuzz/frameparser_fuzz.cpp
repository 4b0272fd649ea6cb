// Frame text from the serial port or rendered from USB: any bytes at all.
// The parser must never hand on more than 256 data bytes, never point
// outside its frame, and keep the announcement in front of the first frame
// of each sender.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "flags.h"
#include "frameparser.h"
#include "hubmessage.h"
#include "log.h"

using namespace veskclient;

namespace {

class CheckingSink : public FrameSink {
 public:
  Result checkcalc(const uint8_t* sender) override {
    announced_.insert(std::string(reinterpret_cast<const char*>(sender), 5));
    return Result::ok;
  }
  Result sendframetoserver(const uint8_t* recipient, const uint8_t* sender, const uint8_t* datalen,
                           unsigned datalenval, const uint8_t* data) override {
    check(sender, datalen, datalenval, data);
    // Build the message as the hub connection does.
    MsgBuf m;
    build_frame_message(&m, HUB_FRAME, recipient, sender, datalen, datalenval, data);
    if (m.size != datalenval + 18u || m.bytes[m.size - 1] != '*') abort();
    return Result::ok;
  }
  Result sendbroadcasttoserver(const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
                               const uint8_t* data) override {
    check(sender, datalen, datalenval, data);
    return Result::ok;
  }

 private:
  void check(const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
             const uint8_t* data) {
    if (datalenval > MAX_FRAME_DATA) abort();
    if (!announced_.count(std::string(reinterpret_cast<const char*>(sender), 5))) abort();
    // Touch every byte handed on, so that ASan sees any overread.
    volatile uint8_t sum = datalen[0] ^ datalen[1];
    for (unsigned i = 0; i < datalenval; ++i) sum ^= data[i];
    (void)sum;
  }
  std::set<std::string> announced_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_silence();
  if (size < 1) return 0;
  CheckingSink sink;
  verbose = data[0] & 1;
  FrameParser parser(&sink);
  for (size_t i = 1; i < size; ++i) {
    (void)parser.feed(static_cast<char>(data[i]));
    if (parser.frameindex() < 0 || parser.frameindex() > 12 + 256) abort();
  }
  return 0;
}
