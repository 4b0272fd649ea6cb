// The access configuration: what a file says, and every way it can be
// wrong, each refused with its line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accessconfig.h"

using veskhub::AccessConfig;
using veskhub::parse_access_config;
using veskhub::PeerAddress;

namespace {

// A text that does not parse is recorded as a failure without ending the test, so the caller goes
// on with whatever address `a` then holds; the streamed text shows which literal was at fault.
PeerAddress addr(const std::string& text) {
  PeerAddress a;
  EXPECT_TRUE(veskhub::parse_address(text, &a)) << text;
  return a;
}

// The config here never goes through the parser, so these values are what a hub gets from a
// default-constructed AccessConfig.
TEST(AccessConfig, WithoutAFileEveryHubIsOpenWithTheDefaultCaps) {
  AccessConfig cfg;
  const veskhub::HubRule* rule = cfg.rule_for("anything");
  ASSERT_NE(rule, nullptr);
  EXPECT_TRUE(rule->allows(addr("203.0.113.9")));
  EXPECT_EQ(rule->max_endpoints, veskhub::DEFAULT_MAX_ENDPOINTS);
  EXPECT_EQ(cfg.max_connections_per_address, 256u);
}

TEST(AccessConfig, ReadsRulesPerHubTheDefaultAndTheCaps) {
  AccessConfig cfg;
  std::string err;
  ASSERT_TRUE(
      parse_access_config("# the school's hubs\n"
                          "default closed   # only what is listed\r\n"
                          "connections-per-address 40\n"
                          "ids 1000\n"
                          "\n"
                          "hub lab\n"
                          "\tallow 192.168.10.0/24 2001:db8:10::/48\n"
                          "  allow 10.1.2.3\n"
                          "  endpoints 30\n"
                          "hub \"room \\x22B\\x22\\x0A\"\n",
                          &cfg, &err))
      << err;
  EXPECT_EQ(cfg.max_connections_per_address, 40u);
  EXPECT_EQ(cfg.max_ids, 1000u);
  // Under `default closed` a hub that is not listed has no rule at all, so callers must check for
  // null before using the result.
  EXPECT_EQ(cfg.rule_for("other"), nullptr);
  EXPECT_EQ(cfg.default_where, "default closed (line 2)");

  const veskhub::HubRule* lab = cfg.rule_for("lab");
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(lab->max_endpoints, 30u);
  EXPECT_EQ(lab->where, "hub \"lab\" (line 6)");
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"192.168.10.0", true},    {"192.168.10.255", true},      {"192.168.11.1", false},
      {"10.1.2.3", true},        {"10.1.2.4", false},           {"2001:db8:10:ffff::1", true},
      {"2001:db8:11::1", false}, {"::ffff:192.168.10.7", true},  // an IPv4 client on an IPv6 socket
      {"::c0a8:a07", false},                                     // not the same address
  };
  for (const Case& c : cases) EXPECT_EQ(lab->allows(addr(c.address)), c.allowed) << c.address;

  // The parser sees the escapes as text and decodes them: \x22 is a quote and \x0A a newline.
  // Lookup takes the decoded name, while `where` keeps the escaped form.
  const veskhub::HubRule* room = cfg.rule_for("room \"B\"\n");
  ASSERT_NE(room, nullptr);
  // A listed hub with no allow line accepts every address, even though the default is closed.
  EXPECT_TRUE(room->allows(addr("198.51.100.1")));
  EXPECT_EQ(room->max_endpoints, veskhub::DEFAULT_MAX_ENDPOINTS);
  EXPECT_EQ(room->where, "hub \"room \\x22B\\x22\\x0A\" (line 10)");  // as the log writes names
}

TEST(AccessConfig, TheRuleForHubsNotListedWhenOpen) {
  AccessConfig cfg;
  std::string err;
  // Settings before the first hub line shape the rule for hubs that are not listed.
  ASSERT_TRUE(parse_access_config("allow 0.0.0.0/0\nendpoints 5\nhub lab\n", &cfg, &err)) << err;
  const veskhub::HubRule* other = cfg.rule_for("other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->max_endpoints, 5u);
  EXPECT_TRUE(other->allows(addr("192.0.2.1")));
  EXPECT_FALSE(other->allows(addr("2001:db8::1")));
  // A listed hub does not inherit from the default rule: lab gets the built-in cap, not 5.
  EXPECT_EQ(cfg.rule_for("lab")->max_endpoints, veskhub::DEFAULT_MAX_ENDPOINTS);
}

TEST(AccessConfig, MistakesAreRefusedWithTheirLine) {
  // `error` need only occur somewhere in the message, so some cases leave out the line number. The
  // literal with \xC3\xA4 is split because a hex escape would take the following b as another
  // digit. `default closed` conflicts with allow or endpoints in either order.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"hub lab\nallow 10.0.0.0/8\nalow 10.0.0.1\n", "line 3: unknown setting 'alow'"},
      {"default maybe\n", "line 1: 'default' is 'open' or 'closed'"},
      {"default open\ndefault closed\n", "line 2: 'default' given twice"},
      {"hub lab\ndefault closed\n", "line 2: 'default' belongs before the first hub line"},
      {"hub lab\nids 5\n", "line 2: 'ids' belongs before the first hub line"},
      {"hub lab\nhub lab\n", "line 2: hub \"lab\" is listed twice (first at hub \"lab\" (line 1))"},
      {"hub\n", "line 1: 'hub' takes one name"},
      {"hub a b\n", "line 1: 'hub' takes one name"},
      {"hub \"\"\n", "line 1: a hub name cannot be empty"},
      {"hub \"lab\n", "line 1: a quoted name is not closed"},
      {"hub \"l\\ab\"\n", "line 1: a backslash in a name must start \\xNN"},
      {"hub \"l\\x4\"\n", "line 1: a backslash in a name must start \\xNN"},
      {"hub la\"b\n", "line 1: a name with a quote or backslash must be quoted"},
      {"hub \"lab\"x\n", "line 1: a quoted name must be followed by a space"},
      {"hub l\xC3\xA4"
       "b\n",
       "line 1: a byte that is not printable ASCII"},
      {"hub lab\n\x01\n", "line 2: a byte that is not printable ASCII"},
      {"hub lab\nallow\n", "line 2: 'allow' needs at least one network"},
      {"hub lab\nallow 10.0.0.0/33\n", "line 2: '10.0.0.0/33' needs a prefix length from 0 to 32"},
      {"hub lab\nallow ::/129\n", "line 2: '::/129' needs a prefix length from 0 to 128"},
      {"hub lab\nallow 10.0.0.0/\n", "needs a prefix length"},
      {"hub lab\nallow 10.0.0.0/08\n", "needs a prefix length"},
      {"hub lab\nallow 10.0.0.1/8\n", "line 2: '10.0.0.1/8' has address bits set beyond"},
      {"hub lab\nallow lab.example.org\n", "is not a numeric IPv4 or IPv6 address"},
      {"hub lab\nallow \"10.0.0.1\"\n", "line 2:"},
      {"hub lab\nendpoints 0\n", "line 2: '0' is not a number from 1 to 1000000"},
      {"hub lab\nendpoints 12x\n", "is not a number"},
      {"hub lab\nendpoints 1000001\n", "is not a number from 1 to 1000000"},
      {"hub lab\nendpoints 99999999999999999999\n", "is not a number"},
      {"hub lab\nendpoints 3\nendpoints 4\n", "line 3: 'endpoints' given twice for one rule"},
      {"hub lab\nendpoints\n", "line 2: 'endpoints' takes one value"},
      {"connections-per-address 1 2\n", "line 1: 'connections-per-address' takes one value"},
      {"ids 16777217\n", "line 1: '16777217' is not a number from 1 to 16777216"},
      {"default closed\nallow 10.0.0.0/8\nhub lab\n", "'default closed' does not let exist"},
      {"endpoints 4096\ndefault closed\n", "'default closed' does not let exist"},
      {"\"hub\" lab\n", "line 1: unknown setting 'hub'"},
  };
  for (const Case& c : cases) {
    AccessConfig cfg;
    // A marker that no case sets, so a parser that stored values before finding the mistake would
    // show up below.
    cfg.max_ids = 7;
    std::string err;
    EXPECT_FALSE(parse_access_config(c.text, &cfg, &err)) << c.text;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " gave: " << err;
    EXPECT_EQ(cfg.max_ids, 7u) << "a refused file changed the rules: " << c.text;
  }
}

TEST(AccessConfig, AFileThatCannotBeReadNamesItself) {
  AccessConfig cfg;
  std::string err;
  // No line has been read at this point, so the message carries the path and the system's error
  // text instead of a line number.
  EXPECT_FALSE(veskhub::load_access_config("/nonexistent/veskhub.conf", &cfg, &err));
  EXPECT_EQ(err, "/nonexistent/veskhub.conf: No such file or directory");
}

}  // namespace
