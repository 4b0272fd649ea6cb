/*
 * Feeds the frame parser text one character at a time and checks what it hands to its sink, what
 * it prints and where its index stands. A recording sink turns each call into one line of text and
 * can fail at a chosen call, so a case is just input text beside expected lines. `parse` wires
 * sink, parser and captured output together for whole texts. Tests that look at the index between
 * characters, or at the result of a single one, drive the parser themselves.
 */
#include "frameparser.h"
#include "hexdigits.h"
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "verbose_for.h"

using namespace veskclient;

namespace {

std::string hexof(const uint8_t* p, size_t n) {
  std::string s;
  append_hex(&s, p, n);
  return s;
}

/// Records what the parser hands on, one line per call; the call numbered
/// `fail_at` (from 1) fails, as a write to the hub would.
class RecordingSink : public FrameSink {
 public:
  std::vector<std::string> calls;
  // Zero means no failure: a call is counted before the comparison, so the count is at least 1 by
  // then.
  size_t fail_at = 0;

  Result checkcalc(const uint8_t* sender) override { return record("c " + hexof(sender, 5)); }
  Result sendframetoserver(const uint8_t* recipient, const uint8_t* sender, const uint8_t* datalen,
                           unsigned datalenval, const uint8_t* data) override {
    // Both forms of the length are recorded: the two bytes as they stood in the text, and the
    // number the parser made of them, which also says how many data bytes are read here.
    return record("f " + hexof(recipient, 5) + " " + hexof(sender, 5) + " " + hexof(datalen, 2) +
                  " " + std::to_string(datalenval) + " " + hexof(data, datalenval));
  }
  Result sendbroadcasttoserver(const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
                               const uint8_t* data) override {
    return record("b " + hexof(sender, 5) + " " + hexof(datalen, 2) + " " +
                  std::to_string(datalenval) + " " + hexof(data, datalenval));
  }

 private:
  // The call is stored before the result is chosen, so a failing call still shows up as the last
  // entry.
  Result record(std::string call) {
    calls.push_back(std::move(call));
    return calls.size() == fail_at ? Result::end_run : Result::ok;
  }
};

struct Parsed {
  std::vector<std::string> calls;
  std::string out;
  int frameindex;
};

/// Feeds `text` until the end or a failure of the sink (at call `fail_at`).
Parsed parse(const std::string& text, bool verbose_on = false, size_t fail_at = 0) {
  vesktest::VerboseFor flag(verbose_on);
  RecordingSink sink;
  sink.fail_at = fail_at;
  FrameParser parser(&sink);
  testing::internal::CaptureStdout();
  for (char c : text)
    if (parser.feed(c) != Result::ok) break;
  // Flushing has to come before the capture is read, or text still held by the log would be
  // missing from `out`.
  logflush();
  return {sink.calls, testing::internal::GetCapturedStdout(), parser.frameindex()};
}

using Calls = std::vector<std::string>;
// The text names the sender first and the recipient second, while an `f` line of the sink has the
// recipient first. The length is low byte first: 0300 is 3.
const std::string kFrame = "|0102030405.0A0B0C0D0E,0300:414243>\n";

// The failed frame leaves no call at all, not even the announcement, so a sender is announced at
// the end marker or line end and not as soon as its ID is complete. Two cases send a zero
// recipient as `f` instead of `b`: each follows a nonzero recipient with no start marker in
// between, so neither the end marker nor the line end resets the kind of frame.
TEST(FrameParser, FrameTexts) {
  struct Case {
    const char* name;
    // Digits above '9' decode as c - 0x37 without a check. 'a' gives 0x2A: as a high digit it is
    // shifted to 0x2A0 and the byte keeps A0, as a low digit it adds 2A whole. 's' gives 0x3C
    // likewise. Lengths above 256 count as 1, so 0101 (257) and FFFF both pass on a single byte,
    // while the field itself is handed on unchanged.
    std::string text;
    Calls calls;
  } cases[] = {
      {"directed frame", kFrame, {"c 0102030405", "f 0A0B0C0D0E 0102030405 0300 3 414243"}},
      {"broadcast",
       "|0102030405.0000000000,0300:414243>\n",
       {"c 0102030405", "b 0102030405 0300 3 414243"}},
      {"line end without end marker: announce only",
       "|0102030405.0A0B0C0D0E,0300:414243\n",
       {"c 0102030405"}},
      {"end marker before the length: dropped", "|0102030405.0A0B0C0D0E>\n", {}},
      {"failed frame", "|0102030405.0A0B0C0D0E,0300:41f4243>\n", {}},
      {"failure cleared by the next start",
       "|01f|0102030405.0000000000,0000:>\n",
       {"c 0102030405", "b 0102030405 0000 0 "}},
      {"length 257 gives one byte",
       "|0102030405.0A0B0C0D0E,0101:4142>",
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0101 1 41"}},
      {"length FFFF gives one byte",
       "|0102030405.0A0B0C0D0E,FFFF:4142>",
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 FFFF 1 41"}},
      {"extra data dropped",
       "|0102030405.0A0B0C0D0E,0100:41424344>",
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0100 1 41"}},
      {"length 0",
       "|0102030405.0A0B0C0D0E,0000:4142>",
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0000 0 "}},
      {"zero sender goes to the registry, which ignores it",
       "|0000000000.0A0B0C0D0E,0000:>",
       {"c 0000000000", "f 0A0B0C0D0E 0000000000 0000 0 "}},
      {"broadcast after a directed frame without a start marker",
       "|0102030405.0A0B0C0D0E,0000:>.0000000000,0000:>",
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0000 0 ", "c 0102030405",
        "f 0000000000 0102030405 0000 0 "}},
      {"odd digit lost at a marker",
       "|0102030405.0A0B0C0D0E1,0100:414>",
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0100 1 41"}},
      {"lower-case high digit reads as upper case",
       "|a002030405.0A0B0C0D0E,0000:>",
       {"c A002030405", "f 0A0B0C0D0E A002030405 0000 0 "}},
      {"lower-case low digit reads 0x20 more",
       "|0a02030405.0A0B0C0D0E,0000:>",
       {"c 2A02030405", "f 0A0B0C0D0E 2A02030405 0000 0 "}},
      {"s outside an ack wait is a digit",
       "|0s02030405.0A0B0C0D0E,0000:>",
       {"c 3C02030405", "f 0A0B0C0D0E 3C02030405 0000 0 "}},
      {"carriage return before the line end", "|0102030405.0A0B0C0D0E,0000:\r\n", {"c 0102030405"}},
      {"data marker before any length stores nothing",
       "|0102030405.0A0B0C0D0E:4142>",
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0000 0 "}},
      {"line end clears the IDs",
       "|0102030405.0A0B0C0D0E,0000:\n,0000:>",
       {"c 0102030405", "c 0000000000", "f 0000000000 0000000000 0000 0 "}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).calls, c.calls) << c.name;
}

TEST(FrameParser, LinesWithoutVerbose) {
  // The sink prints nothing, so both lines come from the parser. The announcements add no line.
  Parsed p = parse(kFrame + "|0102030405.0000000000,0100:41>\n");
  EXPECT_EQ(p.out, "Sent frame of length 3 to server\nSent broadcast of length 1 to server\n");
}

TEST(FrameParser, VerboseEcho) {
  // With verbose on, the characters are echoed in place of the "Sent" lines. The failing `f` is
  // echoed and then marked, and the three line ends in a row come out as one.
  Parsed p = parse("|01f02>\n\n\n|0102030405.0A0B0C0D0E,0000:>\n", true);
  EXPECT_EQ(p.out, "|01f [FAIL]02>\n|0102030405.0A0B0C0D0E,0000:>\n");
}

TEST(FrameParser, SplitFeedsAndRest) {
  RecordingSink sink;
  FrameParser parser(&sink);
  testing::internal::CaptureStdout();
  for (char c : std::string("|0102030405.0A0B0C")) (void)parser.feed(c);
  // Five sender bytes and three recipient bytes make 8. The index counts whole bytes, not digits.
  EXPECT_EQ(parser.frameindex(), 8) << "mid-frame: the delivery phase must wait";
  for (char c : std::string("0D0E,0300:41")) (void)parser.feed(c);
  // Ten ID bytes, two length bytes and the first data byte.
  EXPECT_EQ(parser.frameindex(), 13);
  for (char c : std::string("4243>")) (void)parser.feed(c);
  EXPECT_EQ(parser.frameindex(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sink.calls, (Calls{"c 0102030405", "f 0A0B0C0D0E 0102030405 0300 3 414243"}));
}

TEST(FrameParser, StopsWhereTheSinkFails) {
  // Two frames; the sink fails at the call numbered `fail_at`. Nothing after
  // the failure is parsed, and a frame whose announcement failed is not
  // reported as sent.
  const std::string two = kFrame + "|0A0B0C0D0E.0102030405,0000:>\n";
  struct Case {
    size_t fail_at;
    Calls calls;
    std::string out;
  } cases[] = {
      {1, {"c 0102030405"}, ""},
      {2,
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0300 3 414243"},
       "Sent frame of length 3 to server\n"},
      {3,
       {"c 0102030405", "f 0A0B0C0D0E 0102030405 0300 3 414243", "c 0A0B0C0D0E"},
       "Sent frame of length 3 to server\n"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(two, false, c.fail_at);
    EXPECT_EQ(p.calls, c.calls) << "failing call " << c.fail_at;
    EXPECT_EQ(p.out, c.out) << "failing call " << c.fail_at;
  }
}

TEST(FrameParser, EndlessDigitsStayBounded) {
  RecordingSink sink;
  FrameParser parser(&sink);
  // 0001 is 256, the largest length that is kept.
  std::string text = "|0102030405.0A0B0C0D0E,0001:";
  for (char c : text) (void)parser.feed(c);
  for (int i = 0; i < 3000000; ++i) (void)parser.feed('7');
  EXPECT_GT(parser.frameindex(), 11);
  // 12 bytes of IDs and length plus at most 256 of data: 1,500,000 bytes come in, and the index
  // must stop there.
  EXPECT_LE(parser.frameindex(), 12 + 256);
  testing::internal::CaptureStdout();
  EXPECT_EQ(parser.feed('>'), Result::ok);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[1], "f 0A0B0C0D0E 0102030405 0001 256 " + std::string(512, '7'));
}

TEST(FrameParser, HighBytesFollowThisBuildsChar) {
  // Characters 0x80-0xFF decode by the build's own plain char: as
  // c - 0x30 where it is signed (amd64, i386), as c - 0x37 where it is
  // unsigned (armhf). A high digit 0x90 then low digit '1':
  const std::string text = std::string("|") + '\x90' + "1" + "02030405.0A0B0C0D0E,0000:>";
  // Signed, 0x90 is -112, and -112 - 0x30 = -160 ends in the hex digit 0, so the byte is 01.
  // Unsigned, 0x90 - 0x37 = 0x59 ends in 9, which gives 91.
  const std::string sender = std::is_signed<char>::value ? "01" : "91";
  Parsed p = parse(text);
  ASSERT_EQ(p.calls.size(), 2u);
  EXPECT_EQ(p.calls[0], "c " + sender + "02030405");
}

}  // namespace
