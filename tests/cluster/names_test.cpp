// Names from bridges become subject tokens and bucket keys: whatever their
// bytes, a token holds only hex digits, two names never share one, and the
// keys read back as what was written.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "names.h"

using namespace veskhub::cluster;

namespace {

// Checks that names and keys survive being encoded and parsed again, and that near misses are
// refused. Each name is hex-encoded behind an x, so "lab" becomes x6c6162, and those tokens are
// joined with dots into frame subjects and directory keys. The tests build a string with one
// function, parse it with its counterpart and compare the fields, then feed the parsers malformed
// strings.
bool plain_token(const std::string& t) {
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x')) return false;
  return !t.empty();
}

TEST(ClusterNames, EveryNameBecomesADistinctTokenThatReadsBack) {
  // In NATS subjects "*" and ">" are wildcards, a dot separates tokens, and whitespace or a line
  // break ends the subject in the protocol. The NUL needs the counted constructor, since a plain
  // literal would stop at it and repeat the empty name.
  const std::string names[] = {"",         "*",
                               ">",        "lab",
                               "a b",      "a.b",
                               "a..b",     "vesk.evil x",
                               "\r\n",     std::string(1, '\0'),
                               "\xff\x80", std::string(253, 'z')};
  std::set<std::string> tokens;
  for (const std::string& n : names) {
    std::string t = name_token(n), back;
    EXPECT_TRUE(plain_token(t)) << t;
    // insert reports false for a token already in the set, so a collision between any two names
    // fails here.
    EXPECT_TRUE(tokens.insert(t).second) << t;
    ASSERT_TRUE(parse_name_token(t, &back));
    EXPECT_EQ(back, n);
  }
  // A wildcard hub subscribes to subjects of its own, not to everyone's.
  EXPECT_EQ(broadcast_wildcard("*"), "vesk.b.x2a.>");
}

TEST(ClusterNames, FrameSubjectsReadBackAndForeignOnesAreRefused) {
  // The three numbers differ so that a parser that swaps conn, floor and seq is caught.
  FrameOrigin from{"0000000a", 42, 7, 9, "desk 1"};
  FrameSubject fs;
  ASSERT_TRUE(parse_frame_subject(node_subject("0000000b", "a b", from), &fs));
  EXPECT_FALSE(fs.broadcast);
  EXPECT_EQ(fs.node, "0000000b");
  EXPECT_EQ(fs.hub, "a b");
  EXPECT_EQ(fs.origin.node, "0000000a");
  EXPECT_EQ(fs.origin.conn, 42u);
  EXPECT_EQ(fs.origin.floor, 7u);
  EXPECT_EQ(fs.origin.seq, 9u);
  EXPECT_EQ(fs.origin.endpoint, "desk 1");
  ASSERT_TRUE(parse_frame_subject(broadcast_subject("*", from), &fs));
  EXPECT_TRUE(fs.broadcast);
  EXPECT_EQ(fs.hub, "*");

  // Numbers must be canonical and fit: 01 is refused for its leading zero, and the twenty nines
  // exceed the 64-bit maximum of 18446744073709551615.
  for (const char* s :
       {"", "vesk.n", "vesk.b.x2a", "vesk.b.x2a.0000000a.1", "vesk.b.x2a.0000000a.1.2.3",
        "vesk.b.x2a.0000000a.1.2.3.", "vesk.b.x.0000000a.1.2.3.x", "vesk.b.x2a.0000000A.1.2.3.x",
        "vesk.b.x2a.0000000a.01.2.3.x", "vesk.b.x2a.0000000a.1.2.3.x.y",
        "vesk.b.x2a.0000000a.1.2.3.x6", "vesk.b.x2a.0000000a.1.2.x",
        "vesk.n.*.x2a.0000000a.1.2.3.x", "vesk.q.x2a.0000000a.1.2.3.x",
        "vesk.b.x2a.0000000a.1.99999999999999999999.3.x"})
    EXPECT_FALSE(parse_frame_subject(s, &fs)) << s;
}

TEST(ClusterNames, KeysReadBackAndForeignKeysAreRefused) {
  DirectoryKey k;
  ASSERT_TRUE(parse_directory_key(id_key("lab", 0x0A0B0C0D0EULL), &k));
  EXPECT_EQ(k.kind, DirectoryKey::Kind::Id);
  EXPECT_EQ(k.hub, "lab");
  EXPECT_EQ(k.id, 0x0A0B0C0D0EULL);
  // An empty endpoint is a valid name, unlike an empty hub, which is refused below.
  ASSERT_TRUE(parse_directory_key(endpoint_key("lab", ""), &k));
  EXPECT_EQ(k.kind, DirectoryKey::Kind::Endpoint);
  EXPECT_EQ(k.endpoint, "");

  const char* foreign[] = {"",
                           "id",
                           "id.x6c6162",
                           "id.x6c6162.0a0b0c0d0e",  // lower-case ID
                           "id.x6c6162.0000000000",  // the broadcast address
                           "id.x6c6162.0A0B0C0D0",
                           "id.x.0A0B0C0D0E",  // empty hub
                           "ep.6c6162.x",      // no x
                           "ep.x6c616.x",      // odd digits
                           "ep.x6c6162.x6g",
                           "zz.x6c6162.x"};
  for (const char* key : foreign) EXPECT_FALSE(parse_directory_key(key, &k)) << key;
}

TEST(ClusterNames, NodeIdsAreFreshAndSafe) {
  std::string a = make_node_id(), b = make_node_id();
  EXPECT_TRUE(valid_node_id(a));
  EXPECT_NE(a, b);
  // An ID is exactly eight characters, so seven and nine both fail, and upper-case hex is refused.
  for (const char* bad : {"", "1234567", "123456789", "1234567*", "ABCDEF12"})
    EXPECT_FALSE(valid_node_id(bad)) << bad;
}

}  // namespace
