// Cutting messages from a stream: wherever the reads split it, the same
// messages come out, and a length no bridge can take stops the stream as
// soon as its two bytes are in.

#include "reassembler.h"

#include <gtest/gtest.h>

#include <vector>

#include "scripted_hub.h"

using veskhub::Reassembler;
using vesktest::Bytes;

namespace {

/// Feeds the chunks in order; the messages cut, and the last status.
std::vector<Bytes> cut(const std::vector<Bytes>& chunks, Reassembler::Status* last) {
  // The same Reassembler is used from chunk to chunk, so a message begun in one can end in a later
  // one.
  Reassembler r;
  std::vector<Bytes> out;
  *last = Reassembler::Status::NeedMore;
  for (const Bytes& chunk : chunks) {
    const uint8_t* p = chunk.data();
    size_t n = chunk.size();
    veskhub::HubMessageView msg;
    // next moves p and n past what it took, so the loop goes on within the chunk until no whole
    // message is left. Each view is copied before the following call.
    while ((*last = r.next(&p, &n, &msg)) == Reassembler::Status::Message)
      out.emplace_back(msg.bytes, msg.bytes + msg.size);
    if (*last == Reassembler::Status::Oversized) break;
    EXPECT_EQ(n, 0u) << "NeedMore left input untaken";
  }
  return out;
}

TEST(Reassembler, EverySplitOfAStreamYieldsTheSameMessages) {
  std::vector<Bytes> messages = {
      vesktest::join_message("lab", "alice"),
      {0, 0, 'x'},  // an empty body
      vesktest::frame_message('f', vesktest::hex("0102030405"), vesktest::hex("0A0B0C0D0E"),
                              Bytes(1020 - 15, 0xAB)),  // the longest
      vesktest::calcid_message(vesktest::hex("0102030405")),
  };
  Bytes stream;
  for (auto& m : messages) stream.insert(stream.end(), m.begin(), m.end());

  // The two cut points give three chunks. With b equal to a the middle one is empty; with b one to
  // three bytes on, the cuts can both fall in or around a three-byte header; 700 makes a long
  // middle chunk, which still fits inside the 1023 bytes of the longest message.
  for (size_t a = 0; a <= stream.size(); a += 1) {
    for (size_t b : {a, a + 1, a + 2, a + 3, a + 700}) {
      if (b > stream.size()) continue;
      std::vector<Bytes> chunks = {Bytes(stream.begin(), stream.begin() + a),
                                   Bytes(stream.begin() + a, stream.begin() + b),
                                   Bytes(stream.begin() + b, stream.end())};
      Reassembler::Status last;
      ASSERT_EQ(cut(chunks, &last), messages) << "split at " << a << " and " << b;
      EXPECT_EQ(last, Reassembler::Status::NeedMore);
    }
  }
}

TEST(Reassembler, LengthAboveTheBridgeLimitStopsTheStream) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Reassembler::Status want;
  };
  // Lengths are little-endian: FD 03 is 1021, 00 04 is 1024. In the last case 01 00 'x' 07 is a
  // whole message, and the bytes 00 and 10 after it, from two chunks, make 4096.
  const Case cases[] = {
      {"1020 waits for its body", {{0xFC, 0x03, 'f'}}, Reassembler::Status::NeedMore},
      {"1021 at once", {{0xFD, 0x03}}, Reassembler::Status::Oversized},
      {"65535 at once", {{0xFF, 0xFF, 'j'}}, Reassembler::Status::Oversized},
      {"length split across reads", {{0xFD}, {0x03}}, Reassembler::Status::Oversized},
      {"behind a whole message", {{0, 0, 'x', 0x00, 0x04}}, Reassembler::Status::Oversized},
      {"behind a split message", {{1, 0}, {'x', 7, 0x00}, {0x10}}, Reassembler::Status::Oversized},
  };
  for (const Case& c : cases) {
    Reassembler::Status last;
    cut(c.chunks, &last);
    EXPECT_EQ(last, c.want) << c.name;
  }
}

TEST(Reassembler, KeepsOnlyTheUnfinishedTail) {
  Reassembler r;
  Bytes chunk = {0, 0, 'x', 2, 0, 'y', 1};
  const uint8_t* p = chunk.data();
  size_t n = chunk.size();
  veskhub::HubMessageView msg;
  ASSERT_EQ(r.next(&p, &n, &msg), Reassembler::Status::Message);
  // The first message took three bytes. 02 00 'y' 01 announces a two-byte body and has one of
  // them, so these four stay pending until the byte 2 completes the message.
  ASSERT_EQ(r.next(&p, &n, &msg), Reassembler::Status::NeedMore);
  EXPECT_EQ(r.pending(), 4u);
  Bytes rest = {2};
  p = rest.data();
  n = rest.size();
  ASSERT_EQ(r.next(&p, &n, &msg), Reassembler::Status::Message);
  EXPECT_EQ(Bytes(msg.bytes, msg.bytes + msg.size), (Bytes{2, 0, 'y', 1, 2}));
  EXPECT_EQ(r.pending(), 0u);
}

}  // namespace
