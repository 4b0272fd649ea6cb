/*
 * Drives Reassembler directly, with no bridge process or socket, and checks how a byte stream is
 * cut into whole messages. The tests pass a stream through receive() in chosen read sizes, then
 * compare the queued messages, the bytes still pending and the text on standard error. A message
 * is a three-byte header, made of a little-endian body length and a type, followed by that many
 * body bytes.
 */
#include "reassembly.h"

#include <gtest/gtest.h>

#include "scripted_hub.h"

using namespace veskclient;

using vesktest::Bytes;
using vesktest::frame_message;

namespace {

const Bytes kA = {1, 2, 3, 4, 5}, kB = {0xA, 0xB, 0xC, 0xD, 0xE}, kZero(5, 0);

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Received {
  std::vector<Bytes> queued;
  std::string err;
  size_t pending;
};

/// Feeds `stream` to a reassembler in reads of the given sizes (the rest in
/// one read).
Received receive(const Bytes& stream, std::vector<size_t> reads = {}) {
  Reassembler r;
  PendingQueue q;
  testing::internal::CaptureStderr();
  size_t at = 0;
  for (size_t n : reads) {
    r.feed(stream.data() + at, n, &q);
    at += n;
  }
  // The sizes in `reads` must not add up to more than the stream, or this unsigned difference
  // would wrap.
  r.feed(stream.data() + at, stream.size() - at, &q);
  Received out{{q.begin(), q.end()}, testing::internal::GetCapturedStderr(), r.pendbufsize()};
  return out;
}

TEST(Reassembly, CutsMessagesOutOfTheStream) {
  Bytes f = frame_message('f', kA, kB, {0x41, 0x42});
  Bytes b = frame_message('b', kZero, kB, {});
  Bytes stream = cat({f, b});
  // With f at 20 bytes and b at 18, the reads {f.size() + 2, 5} become 22, 5 and 11 bytes: b is
  // cut between its length and its type, then again in its body.
  struct Case {
    const char* name;
    std::vector<size_t> reads;
  } cases[] = {
      {"two in one read", {}},
      {"split inside the length field", {1}},
      {"header first, body later", {3}},
      {"byte by byte", std::vector<size_t>(stream.size() - 1, 1)},
      {"second message split", {f.size() + 2, 5}},
  };
  for (const Case& c : cases) {
    Received r = receive(stream, c.reads);
    ASSERT_EQ(r.queued.size(), 2u) << c.name;
    EXPECT_EQ(r.queued[0], f) << c.name;
    EXPECT_EQ(r.queued[1], b) << c.name;
    EXPECT_EQ(r.pending, 0u) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Reassembly, IncompleteMessageWaits) {
  Bytes f = frame_message('f', kA, kB, {0x41});
  Received r = receive(Bytes(f.begin(), f.end() - 1));
  EXPECT_TRUE(r.queued.empty());
  // The header counts as pending too: 18 of the message's 19 bytes are held.
  EXPECT_EQ(r.pending, f.size() - 1);
}

TEST(Reassembly, OtherTypesAreReportedAndSkipped) {
  Bytes join = vesktest::join_message("hub", "me");
  Bytes calc = vesktest::calcid_message(kA);
  Bytes f = frame_message('f', kA, kB, {});
  Received r = receive(cat({join, calc, f}));
  ASSERT_EQ(r.queued.size(), 1u);
  EXPECT_EQ(r.queued[0], f);
  EXPECT_EQ(r.err,
            "Unknown frame, type 'j', size '7', received from server\n"
            "Unknown frame, type 'c', size '10', received from server\n");
}

TEST(Reassembly, LongestAndShortMessages) {
  Bytes longest = frame_message('f', kA, kB, Bytes(1005, 0x55));
  ASSERT_EQ(longest.size(), 1023u);
  Bytes tiny = {0, 0, 'f'};
  Bytes shortframe = {2, 0, 'b', 0xFF, 0x89};
  Received r = receive(cat({longest, tiny, shortframe}), {500});
  ASSERT_EQ(r.queued.size(), 3u);
  EXPECT_EQ(r.queued[0], longest);
  EXPECT_EQ(r.queued[1], tiny) << "queued as it came; each link refuses what it cannot carry";
  EXPECT_EQ(r.queued[2], shortframe);
}

TEST(Reassembly, OversizedLengthIsSkippedAndTheStreamStaysInStep) {
  Bytes big = {0xFD, 0x03, 'f'};  // length 1021
  big.resize(3 + 1021, 0x66);
  Bytes huge = {0xFF, 0xFF, 'b'};
  huge.resize(3 + 0xFFFF, 0x62);
  Bytes f = frame_message('f', kA, kB, {7});
  // The second split ends a read before big's type byte, then twice inside the body being skipped,
  // so the count of bytes left to skip has to survive from one feed to the next.
  for (auto reads : {std::vector<size_t>{}, std::vector<size_t>{2, 700, 1}}) {
    Received r = receive(cat({big, f, huge, f}), reads);
    ASSERT_EQ(r.queued.size(), 2u);
    EXPECT_EQ(r.queued[0], f);
    EXPECT_EQ(r.queued[1], f);
    EXPECT_EQ(r.pending, 0u);
    EXPECT_NE(r.err.find("size '1021'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("size '65535'"), std::string::npos) << r.err;
  }
}

}  // namespace
