/*
 * Runs the option scanner on made-up command lines and checks the returned status, the settings
 * and the text on both output streams. `scan` builds an argument array like the one `main` gets,
 * captures both streams around the call and returns everything in one `Scan`. That object also
 * owns the argument strings, since the settings only point into them. The tests cover accepted
 * values and defaults, device words, command lines that end the run, the usage text and the limit
 * on the length of names.
 */
#include "options.h"
#include "log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace veskclient;

namespace {

struct Scan {
  // -1 means that the run goes on. Other values are exit statuses: 0 after the help text, 1 for an
  // option the scanner rejects, 255 for a missing or unusable setting.
  int status;
  Settings settings;
  std::string out, err;
  // The settings point into the arguments, which must live as long.
  std::shared_ptr<std::vector<std::string>> args;
};

Scan scan(std::vector<std::string> list) {
  Scan r;
  r.args = std::make_shared<std::vector<std::string>>(std::move(list));
  std::vector<std::string>& args = *r.args;
  // The program name must go in before the pointers are collected, because an insertion can move
  // the strings and leave earlier pointers stale.
  args.insert(args.begin(), "veskclient");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The array ends with a null pointer as in `main`, and the count passed to the scanner leaves it
  // out.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = scan_options(static_cast<int>(args.size()), argv.data(), &r.settings);
  logflush();
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char* kUsageStart = "Vesk Client v2.0\n";

TEST(Options, ValuesDefaultsAndFlags) {
  // Covers a value attached to its option (-lme), two flags in one word (-vr) and a stray word,
  // which is ignored.
  Scan r = scan({"-n", "hub", "-lme", "-c", "/dev/ttyACM0", "-s", "192.0.2.10", "-p", "1337", "-vr",
                 "stray"});
  EXPECT_EQ(r.status, -1);
  EXPECT_STREQ(r.settings.hubname, "hub");
  EXPECT_STREQ(r.settings.localname, "me");
  EXPECT_STREQ(r.settings.comport, "/dev/ttyACM0");
  EXPECT_STREQ(r.settings.server_hostname, "192.0.2.10");
  EXPECT_STREQ(r.settings.server_port, "1337");
  EXPECT_EQ(r.settings.verbose, 1);
  EXPECT_EQ(r.settings.persist, 0);
  EXPECT_EQ(r.out, "");  // no "Info:" lines with -s and -p given

  Scan d = scan({"-n", "hub", "-l", "me", "-c", "x", "-n", "other"});
  EXPECT_EQ(d.status, -1);
  EXPECT_STREQ(d.settings.hubname, "other") << "the last occurrence counts";
  EXPECT_STREQ(d.settings.server_port, "4295");
  EXPECT_EQ(d.settings.persist, 1);
  EXPECT_EQ(d.settings.verbose, 0);
  // The expected line takes the default host from the settings, so only the port is spelled out
  // here.
  EXPECT_EQ(d.out, std::string("Info: Using default server host ") + d.settings.server_hostname +
                       "\nInfo: Using default port 4295\n");
}

// Words are matched with regard to case and may run on, as "usbstick" and "directUSB" do. An
// unknown word prints one diagnostic and leaves the type as it was without ending the scan: "d"
// then "x" stays DirectUSB, and "x" alone would stay at the Arduino default.
TEST(Options, DeviceTypeWords) {
  struct Case {
    std::vector<std::string> words;
    DeviceTypes expected;
    int diagnostics;
  } cases[] = {
      {{"a"}, Arduino, 0},        {{"arduino"}, Arduino, 0}, {{"Arduino"}, Arduino, 0},
      {{"u"}, USBHID, 0},         {{"usbstick"}, USBHID, 0}, {{"USB"}, USBHID, 0},
      {{"usbhid"}, USBHID, 0},    {{"d"}, DirectUSB, 0},     {{"directUSB"}, DirectUSB, 0},
      {{"Usb"}, Arduino, 1},      {{"ARDUINO"}, Arduino, 1}, {{"x", "d"}, DirectUSB, 1},
      {{"d", "x"}, DirectUSB, 1}, {{"Direct"}, Arduino, 1},
  };
  for (const Case& c : cases) {
    // The port is given so that no case ends early for want of one.
    std::vector<std::string> args = {"-n", "h", "-l", "l", "-c", "/dev/null"};
    for (const auto& w : c.words) {
      args.push_back("-d");
      args.push_back(w);
    }
    Scan r = scan(args);
    EXPECT_EQ(r.status, -1) << c.words[0];
    EXPECT_EQ(r.settings.devicetype, c.expected) << c.words[0];
    std::string diag = "Option -d requires a, u, d, arduino, usb, or direct\n";
    std::string expected;
    for (int i = 0; i < c.diagnostics; ++i) expected += diag;
    EXPECT_EQ(r.err, expected) << c.words[0];
  }
}

// Options take effect in order: -h before -x prints the usage and returns 0, -x before -h returns
// 1 without it. Both missing names are reported together, but the missing port is named only once
// both names are there. An -n, -l or -d without its value gets the same message as an unknown
// option, while -p, -c and -s have their own.
TEST(Options, EndsTheRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // the whole of standard error, or its end after the scanner's line
    bool usage;
  } cases[] = {
      {{},
       255,
       "Error: Must specify the name of the virtual hub (-n)\n"
       "Error: Must specify the name of the local client (-l)\n",
       true},
      {{"-n", "hub"}, 255, "Error: Must specify the name of the local client (-l)\n", true},
      {{"-n", "hub", "-l", "me"}, 255, "Error: Must specify COM/serial port (-c)\n", true},
      {{"-h", "-x"}, 0, "", true},
      {{"-x", "-h"}, 1, "Unknown option `-x'.\n", false},
      {{"-n", "hub", "-p"}, 1, "Option -p requires a server port number (eg, 1337)\n", false},
      {{"-c"}, 1, "Option -c requires a /dev/tty... serial port argument\n", false},
      {{"-s"},
       1,
       "Option -s requires a server hostname or IP (eg, 192.0.2.10 or hub.example.net)\n",
       false},
      {{"-n"}, 1, "Unknown option `-n'.\n", false},
      {{"-l"}, 1, "Unknown option `-l'.\n", false},
      {{"-d"}, 1, "Unknown option `-d'.\n", false},
      {{"-\x01"}, 1, "Unknown character `\\x1'.\n", false},
  };
  for (const Case& c : cases) {
    Scan r = scan(c.args);
    // Several cases share their first argument, so the number of arguments is added to tell them
    // apart.
    std::string name = c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size());
    EXPECT_EQ(r.status, c.status) << name;
    std::string err = r.err;
    if (c.status == 1) {
      // The scanner's own line comes first.
      size_t nl = err.find('\n');
      // Must stop the test here: adding 1 to npos gives 0, and the whole text would be compared as
      // if a line had been removed.
      ASSERT_NE(nl, std::string::npos) << name;
      err = err.substr(nl + 1);
    }
    EXPECT_EQ(err, c.err) << name;
    EXPECT_EQ(has(r.out, kUsageStart), c.usage) << name;
  }
}

TEST(Options, UsageText) {
  testing::internal::CaptureStdout();
  print_usage();
  logflush();
  std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the very start.
  EXPECT_EQ(out.rfind(kUsageStart, 0), 0u);
  EXPECT_TRUE(has(out,
                  "\n\nSyntax: veskclient -n <hub_name> -l <local_name> -c <COMport> "
                  "-s <server_hostname> -p <server_port> [-v] [-h]\n"
                  "-h                   Print this help message\n"));
  EXPECT_TRUE(has(out, "-s <server_hostname> eg. hub.example.net or 192.0.2.10\n"));
  EXPECT_TRUE(has(out,
                  "-r                   DO NOT retry USB connection on startup or "
                  "disconnect\n\n"));
  // Three credit lines between the title and the empty line: the newlines
  // before the one that ends the third.
  size_t syntax = out.find("\n\nSyntax");
  int lines = 0;
  for (size_t i = 0; i < syntax; ++i) lines += out[i] == '\n';
  EXPECT_EQ(lines, 3);
}

TEST(Options, NamesTheJoinCannotCarry) {
  // 200 + 53 = 253 characters are the most both names may have together. One more ends the run
  // with 255 before anything is sent.
  Scan fits = scan({"-n", std::string(200, 'h'), "-l", std::string(53, 'l'), "-c", "x"});
  EXPECT_EQ(fits.status, -1);
  Scan over = scan({"-n", std::string(200, 'h'), "-l", std::string(54, 'l'), "-c", "x"});
  EXPECT_EQ(over.status, 255);
  EXPECT_TRUE(has(over.err, "254 characters")) << over.err;
}

}  // namespace
