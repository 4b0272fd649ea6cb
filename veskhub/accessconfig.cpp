/*
 * Reads an access file, one setting per line, into an AccessConfig that tells which rule covers a
 * hub and whether that rule admits an address. load_access_config fetches the text;
 * parse_access_config checks each line, cuts it into words with tokenize and applies them to the
 * current block. Lines before the first hub line shape the rule for unlisted hubs, and a hub line
 * directs the allow and endpoints lines after it to that hub. The first error ends the parsing and
 * leaves *out untouched.
 */
#include "accessconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "logtext.h"

namespace veskhub {

namespace {

constexpr size_t MAX_FILE_SIZE = 1 << 20;

struct Token {
  std::string text;
  bool quoted = false;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// Splits one line into words. A word in double quotes may hold any byte,
/// written as \xNN where it is not printable, a quote or a backslash: the
/// form in which the log shows names.
bool tokenize(const std::string& line, std::vector<Token>* out, std::string* err) {
  size_t i = 0;
  while (i < line.size()) {
    char ch = line[i];
    if (ch == ' ' || ch == '\t') {
      ++i;
      continue;
    }
    // The loop for plain words stops at '#' too, so hub a#b names the hub a.
    if (ch == '#') break;
    Token t;
    if (ch == '"') {
      t.quoted = true;
      for (++i;; ++i) {
        if (i >= line.size()) return *err = "a quoted name is not closed", false;
        char c = line[i];
        if (c == '"') break;
        if (c == '\\') {
          // The bound is tested first, so both digits are read inside the line. \x41 gives 4 * 16
          // + 1 = 65, 'A'; i then moves on by 3 and the loop's ++i takes the fourth step.
          int hi = i + 3 < line.size() && line[i + 1] == 'x' ? hex_digit(line[i + 2]) : -1;
          int lo = hi >= 0 ? hex_digit(line[i + 3]) : -1;
          if (lo < 0) return *err = "a backslash in a name must start \\xNN", false;
          t.text += static_cast<char>(hi * 16 + lo);
          i += 3;
        } else {
          t.text += c;
        }
      }
      ++i;
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#')
        return *err = "a quoted name must be followed by a space", false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#') {
        if (line[i] == '"' || line[i] == '\\')
          return *err = "a name with a quote or backslash must be quoted", false;
        t.text += line[i++];
      }
    }
    out->push_back(std::move(t));
  }
  return true;
}

bool parse_count(const Token& t, size_t max, size_t* out, std::string* err) {
  size_t v = 0;
  // Nine digits at most keep v from overflowing even a 32-bit size_t. Refusing a leading zero
  // rules out 0 itself as well as 007.
  bool ok = !t.quoted && !t.text.empty() && t.text.size() <= 9 && t.text[0] != '0';
  for (char ch : t.text) {
    if (ch < '0' || ch > '9') ok = false;
    if (ok) v = v * 10 + static_cast<size_t>(ch - '0');
  }
  if (!ok || v > max) {
    *err = "'" + t.text + "' is not a number from 1 to " + std::to_string(max);
    return false;
  }
  *out = v;
  return true;
}

/// The settings of one block (the top or one hub), seen so far.
struct Block {
  // Points into the config being built: at its unlisted rule or at one entry of hubs.
  HubRule* rule;
  bool has_endpoints = false;
};

}  // namespace

bool HubRule::allows(const PeerAddress& a) const {
  // Without an allow line a rule admits every address. A listed hub does not inherit the networks
  // given before the first hub line.
  if (allow.empty()) return true;
  for (const Network& n : allow)
    if (n.contains(a)) return true;
  return false;
}

const HubRule* AccessConfig::rule_for(const std::string& hubname) const {
  // A listed hub has its own rule even under 'default closed'; null means that no rule covers the
  // name. The pointer refers into this object and must not outlive it.
  auto it = hubs.find(hubname);
  if (it != hubs.end()) return &it->second;
  return default_open ? &unlisted : nullptr;
}

bool parse_access_config(const std::string& text, AccessConfig* out, std::string* err) {
  AccessConfig cfg;
  Block block{&cfg.unlisted};
  bool in_hub = false, has_default = false, has_cap = false, has_ids = false, top_allow = false,
       top_endpoints = false;
  int number = 0;
  size_t at = 0;
  std::string why;
  auto fail = [&](const std::string& what) {
    *err = "line " + std::to_string(number) + ": " + what;
    return false;
  };
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Without a final newline this passes text.size(), which ends the loop just the same.
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      // Tests the raw line, so comments are held to ASCII as well. The cast matters where char is
      // signed: byte 0xC3 must compare as 195, not -61.
      if ((c < 0x20 && c != '\t') || c > 0x7E)
        return fail("a byte that is not printable ASCII (write it as \\xNN in a quoted name)");
    }
    std::vector<Token> words;
    if (!tokenize(line, &words, &why)) return fail(why);
    if (words.empty()) continue;
    // A quoted first word is never a keyword: its empty key falls through to the unknown-setting
    // branch.
    std::string key = words[0].quoted ? std::string() : words[0].text;
    size_t args = words.size() - 1;
    auto one_arg = [&]() {
      return args == 1 ? true : (why = "'" + key + "' takes one value", false);
    };
    const std::string top_only = "'" + key + "' belongs before the first hub line";

    if (key == "hub") {
      if (args != 1) return fail("'hub' takes one name");
      // The decoded text is what gets measured and compared: hub lab and hub "lab" are one name,
      // and \x20 counts as one byte.
      const std::string& name = words[1].text;
      if (name.empty()) return fail("a hub name cannot be empty");
      if (name.size() > 253) return fail("a hub name has at most 253 bytes");
      auto h = cfg.hubs.try_emplace(name);
      if (!h.second)
        return fail("hub " + quoted(name) + " is listed twice (first at " + h.first->second.where +
                    ")");
      // Set only after the duplicate test, which reports where the first entry stands.
      h.first->second.where = "hub " + quoted(name) + " (line " + std::to_string(number) + ")";
      // The fresh Block clears has_endpoints, so each hub may give its own endpoints line.
      block = Block{&h.first->second};
      in_hub = true;
    } else if (key == "allow") {
      if (args == 0) return fail("'allow' needs at least one network");
      // Several allow lines for one rule add up, whereas a second endpoints line is refused.
      if (!in_hub) top_allow = true;
      for (size_t i = 1; i <= args; ++i) {
        Network n;
        if (words[i].quoted || !parse_network(words[i].text, &n, &why)) return fail(why);
        block.rule->allow.push_back(n);
      }
    } else if (key == "endpoints") {
      if (!one_arg()) return fail(why);
      if (block.has_endpoints) return fail("'endpoints' given twice for one rule");
      if (!parse_count(words[1], 1000000, &block.rule->max_endpoints, &why)) return fail(why);
      block.has_endpoints = true;
      if (!in_hub) top_endpoints = true;
    } else if (key == "default") {
      if (in_hub) return fail(top_only);
      if (has_default) return fail("'default' given twice");
      if (!one_arg()) return fail(why);
      if (words[1].text != "open" && words[1].text != "closed")
        return fail("'default' is 'open' or 'closed'");
      cfg.default_open = words[1].text == "open";
      cfg.default_where = "default " + words[1].text + " (line " + std::to_string(number) + ")";
      has_default = true;
    } else if (key == "connections-per-address") {
      if (in_hub) return fail(top_only);
      if (has_cap) return fail("'connections-per-address' given twice");
      if (!one_arg() || !parse_count(words[1], 1000000, &cfg.max_connections_per_address, &why))
        return fail(why);
      has_cap = true;
    } else if (key == "ids") {
      if (in_hub) return fail(top_only);
      if (has_ids) return fail("'ids' given twice");
      if (!one_arg() || !parse_count(words[1], 16777216, &cfg.max_ids, &why)) return fail(why);
      has_ids = true;
    } else {
      return fail("unknown setting '" + words[0].text + "'");
    }
  }
  // Has to wait for the end of the text, because 'default closed' may follow the allow line it
  // conflicts with.
  if (!cfg.default_open && (top_allow || top_endpoints)) {
    *err =
        "'allow' and 'endpoints' before the first hub line are the rule for hubs not listed, "
        "which 'default closed' does not let exist";
    return false;
  }
  // default_where is final only now, since a default line may stand anywhere before the first hub
  // line.
  cfg.unlisted.where = cfg.default_where;
  *out = std::move(cfg);
  return true;
}

bool load_access_config(const std::string& path, AccessConfig* out, std::string* err) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
    text.append(buf, n);
    // Checked after each read, so an endless source is cut off soon after the limit. Exactly
    // 1048576 bytes still pass.
    if (text.size() > MAX_FILE_SIZE) {
      *err = path + ": larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
      return false;
    }
  }
  // fread returns 0 on an error as it does at the end of the file; without this test, the part
  // read so far could pass as a complete set of rules.
  if (ferror(f.get())) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  if (!parse_access_config(text, out, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

}  // namespace veskhub
