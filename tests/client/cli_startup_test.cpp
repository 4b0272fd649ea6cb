// Every way the real veskclient ends at start-up: its output and its exit
// status, as a shell sees them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pseudo_terminal.h"
#include "serial_fixture.h"

namespace vesktest {
namespace {

const char kUsageSyntax[] =
    "Syntax: veskclient -n <hub_name> -l <local_name> -c <COMport> -s <server_hostname> "
    "-p <server_port> [-v] [-h]\n";
const char kNoHub[] = "Error: Must specify the name of the virtual hub (-n)\n";
const char kNoLocal[] = "Error: Must specify the name of the local client (-l)\n";
const char kNoPort[] = "Error: Must specify COM/serial port (-c)\n";

struct Ended {
  int status;
  std::string out, err;
};

Ended run(const std::vector<std::string>& args, int timeout_ms = kWaitMs) {
  ChildProcess p(veskclient(args));
  int status = p.wait(timeout_ms);
  return {status, p.out(), p.err()};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;     // must appear on standard output
  std::vector<std::string> err;     // must appear on standard error, in this order
  std::vector<std::string> no_err;  // must not appear on standard error
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CliEnds : public ::testing::TestWithParam<Case> {};

TEST_P(CliEnds, WithItsMessagesAndStatus) {
  const Case& c = GetParam();
  Ended e = run(c.args);
  EXPECT_EQ(e.status, c.status);
  for (const std::string& s : c.out)
    EXPECT_TRUE(has(e.out, s)) << "stdout lacks: " << s << "\n" << e.out;
  size_t at = 0;
  for (const std::string& s : c.err) {
    size_t found = e.err.find(s, at);
    EXPECT_NE(found, std::string::npos) << "stderr lacks, or out of order: " << s << "\n" << e.err;
    if (found != std::string::npos) at = found + s.size();
  }
  for (const std::string& s : c.no_err) EXPECT_FALSE(has(e.err, s)) << "stderr has: " << s;
  EXPECT_FALSE(has(e.err, "Vesk Client")) << "the usage text belongs on standard output";
}

const std::string kLong(200, 'h');

INSTANTIATE_TEST_SUITE_P(
    Startup, CliEnds,
    ::testing::Values(
        Case{"NoArguments",
             {},
             255,
             {"Info: Using default server host ", "Info: Using default port 4295\n", kUsageSyntax},
             {kNoHub, kNoLocal},
             {}},
        Case{"NamesWithoutPort",
             {"-n", "hub", "-l", "me"},
             255,
             {"Info: Using default port 4295\n", kUsageSyntax},
             {kNoPort},
             {kNoHub, kNoLocal}},
        Case{"HubNameOnly",
             {"-n", "hub", "-c", "/dev/null"},
             255,
             {kUsageSyntax},
             {kNoLocal},
             {kNoHub}},
        Case{"MissingSerialDevice",
             {"-n", "hub", "-l", "me", "-c", "/nonexistent/ttyACM9", "-s", "127.0.0.1", "-p", "9"},
             0,
             {},
             {"Could not open serial port; /nonexistent/ttyACM9 does not exist?\n"},
             {}},
        // 254 characters are one too many for the join message; refused before
        // the (missing) port is looked at
        Case{"NamesTooLong",
             {"-n", kLong, "-l", std::string(54, 'l'), "-c", "/nonexistent/ttyACM9", "-s",
              "127.0.0.1", "-p", "9"},
             255,
             {},
             {"Error: Hub and local names have 254 characters together"},
             {"Could not open serial port"}},
        Case{"HelpFirst", {"-h", "-x"}, 0, {"Vesk Client v2.0\n", kUsageSyntax}, {}, {"Unknown"}},
        Case{"UnknownOptionBeforeHelp", {"-x", "-h"}, 1, {}, {"Unknown option `-x'.\n"}, {}},
        Case{"PortValueMissing",
             {"-n", "hub", "-p"},
             1,
             {},
             {"Option -p requires a server port number (eg, 1337)\n"},
             {}},
        Case{"SerialValueMissing",
             {"-c"},
             1,
             {},
             {"Option -c requires a /dev/tty... serial port argument\n"},
             {}},
        Case{"HostValueMissing",
             {"-s"},
             1,
             {},
             {"Option -s requires a server hostname or IP (eg, "},
             {}},
        Case{"NameValueMissing", {"-l", "me", "-n"}, 1, {}, {"Unknown option `-n'.\n"}, {}},
        Case{"NotPrintable", {"-\x01"}, 1, {}, {"Unknown character `\\x1'.\n"}, {}},
        // The byte's value, wherever plain char is signed or not.
        Case{"HighByte", {"-\x80"}, 1, {}, {"Unknown character `\\x80'.\n"}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Cli, HelpPrintsTheUsageTextAlone) {
  Ended e = run({"-h"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  const std::string options =
      "\n"
      "Syntax: veskclient -n <hub_name> -l <local_name> -c <COMport> -s <server_hostname> "
      "-p <server_port> [-v] [-h]\n"
      "-h                   Print this help message\n"
      "-n <hub_name>        Name of virtual hub to connect to on server\n"
      "-l <local_name>      Name for local endpoint connected to virtual hub\n"
      "-d <device_type>     Must be 'a'/'arduino', 'u'/'usb'/usbhid', or 'd'/'direct'. "
      "Default is 'arduino'\n"
      "-c <COMport>         Serial port for Ondrel2.2 connection, eg COM3\n"
      "-s <server_hostname> eg. ";
  EXPECT_EQ(e.out.rfind("Vesk Client v2.0\n", 0), 0u) << e.out;
  EXPECT_TRUE(has(e.out, options)) << e.out;
  EXPECT_TRUE(has(e.out,
                  "\n-p <server_port>     eg. 4295\n"
                  "-r                   DO NOT retry USB connection on startup or disconnect\n"
                  "\n"))
      << e.out;
  EXPECT_EQ(count_of(e.out, "\n"), 15u)
      << "title, three credit lines, blank, syntax, 8 options, blank";
}

// As a service whose standard error is the journal, the errors and warnings
// carry the priority that journald files them under; standard output and
// the text stay as they are.
TEST(Cli, InTheJournalErrorsAndWarningsCarryTheirPriority) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 255, std::string("<3>") + kNoHub + "<3>" + kNoLocal},
      {{"-x"}, 1, "'x'\n<3>Unknown option `-x'.\n"},
      // -r: no waiting for a calculator that is not there.
      {{"-d", "direct", "-r", "-c", "/dev/null", "-n", "hub", "-l", "me", "-s", "127.0.0.1"},
       255,
       "<4>Warning: -c command-line option ignored for Direct USB\n"},
  };
  for (const Case& c : cases) {
    ChildProcess journal(with_stderr_as_journal(veskclient(c.args)));
    EXPECT_EQ(journal.wait(kWaitMs), c.status);
    EXPECT_NE(journal.err().find(c.err), std::string::npos) << journal.err();
    // The same run in a pipe, with JOURNAL_STREAM inherited from a service:
    // the same text, without the prefixes.
    ChildProcess piped(veskclient(c.args), {"JOURNAL_STREAM=1:1"});
    EXPECT_EQ(piped.wait(kWaitMs), c.status);
    std::string stripped;
    for (size_t at = 0; at < journal.err().size();) {
      EXPECT_TRUE(journal.err()[at] == '<' && journal.err().compare(at + 2, 1, ">") == 0)
          << "a line without its priority at " << at << ":\n"
          << journal.err();
      size_t end = journal.err().find('\n', at);
      end = end == std::string::npos ? journal.err().size() : end + 1;
      stripped += journal.err().substr(at + 3, end - at - 3);
      at = end;
    }
    EXPECT_EQ(piped.err(), stripped);
    EXPECT_EQ(piped.out(), journal.out());
  }
}

// The service's check before each start (ExecCondition): 0 lets a bridge
// start; 1 stops the unit, after the bridge's own error lines and one line
// naming the file to mend. The usage text stays out of the journal.
TEST(Cli, ServiceCheckStopsACommandLineThatCannotStart) {
  char dir[] = "/tmp/vesk-check.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/desk.conf";
  { std::ofstream(conf) << "VESK_ARGS=\"...\"\n"; }
  const std::string mend = "Error: VESK_ARGS in " + conf + " cannot start a bridge";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // in this order
  };
  const Case cases[] = {
      {{"-n", "hub", "-l", "me", "-c", "/dev/ttyACM0", "-s", "hub.example.net"}, 0, {}},
      {{"-n", "hub", "-l", "me", "-d", "u"}, 0, {}},
      // A port that is not there yet is for the restarts to wait out.
      {{"-n", "hub", "-l", "me", "-c", "/nonexistent/ttyACM9"}, 0, {}},
      {{}, 1, {kNoHub, kNoLocal, mend}},
      {{"-n", "hub", "-l", "me"}, 1, {kNoPort, mend}},
      {{"-n", "hub", "-l", "me", "-x", "-c", "/dev/ttyACM0"},
       1,
       {"invalid option -- 'x'", "Unknown option `-x'.\n", mend}},
      {{"-n", kLong, "-l", std::string(54, 'l'), "-c", "/dev/ttyACM0"},
       1,
       {"Error: Hub and local names have 254 characters together", mend}},
      {{"-h"}, 1, {"Error: -h in VESK_ARGS of " + conf}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {conf};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess p(command_for(VESKCLIENT_CHECK_PATH, args));
    EXPECT_EQ(p.wait(kWaitMs), c.status) << p.err();
    EXPECT_EQ(p.out(), "");
    size_t at = 0;
    for (const std::string& s : c.err) {
      size_t found = p.err().find(s, at);
      EXPECT_NE(found, std::string::npos) << "stderr lacks, or out of order: " << s << "\n"
                                          << p.err();
      if (found != std::string::npos) at = found + s.size();
    }
    if (c.status == 0) {
      EXPECT_EQ(p.err(), "");
    }
  }
  const std::string missing = std::string(dir) + "/typo.conf";
  ChildProcess p(command_for(VESKCLIENT_CHECK_PATH, {missing, "-n", "hub", "-l", "me", "-d", "u"}));
  EXPECT_EQ(p.wait(kWaitMs), 1);
  EXPECT_EQ(p.err(), "Error: " + missing +
                         ": No such file or directory; copy example.conf beside it to make it\n");
  unlink(conf.c_str());
  rmdir(dir);
}

// The hub connection fails only once the port is open, so these runs get a
// real pseudo-terminal.
class CliHub : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(pty.open(&err)) << err;
  }
  std::vector<std::string> args(const std::string& host, const std::string& port) {
    return {"-n", "hub", "-l", "me", "-c", pty.slave_path(), "-s", host, "-p", port};
  }
  vesksim::PseudoTerminal pty;
};

TEST(Cli, PathThatIsNotATerminalIsRefusedBeforeTheHub) {
  // Such a path reads end of file for ever: taken for a port, the bridge
  // would spin on it without a word.
  char file[] = "/tmp/vesk-not-a-port-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const std::string& path : {std::string("/dev/null"), std::string(file)}) {
    SCOPED_TRACE(path);
    ScriptedHub hub;
    Ended e =
        run({"-n", "hub", "-l", "me", "-c", path, "-s", "127.0.0.1", "-p", hub.port_string()});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "Error: " + path + " is not a serial port\n");
    EXPECT_EQ(e.out, "");
    EXPECT_FALSE(hub.accept(100)) << "the hub was contacted";
  }
  unlink(file);
}

TEST_F(CliHub, UnresolvableHubEndsWithStatus255) {
  // .invalid never resolves; a resolver that has to ask a name server
  // may take its full retry time to say so.
  for (const auto& hostport :
       {std::make_pair(std::string("hub.invalid"), std::string("4295")),
        std::make_pair(std::string("127.0.0.1"), std::string("no-such-service"))}) {
    SCOPED_TRACE(hostport.first + " " + hostport.second);
    Ended e = run(args(hostport.first, hostport.second), 60000);
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(has(e.err, "Server hostname could not be resolved\n\n")) << e.err;
    EXPECT_FALSE(has(e.out, "Resolved hostname.")) << e.out;
  }
}

TEST_F(CliHub, RefusedConnectionEndsWithStatus255) {
  // A bound socket that does not listen: its port refuses, and stays ours.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  Ended e = run(args("127.0.0.1", std::to_string(ntohs(addr.sin_port))));
  close(s);
  EXPECT_EQ(e.status, 255);
  EXPECT_EQ(e.err, "Unable to bind TCP socket to virtual hub [Socket Bind Error]\n");
  EXPECT_FALSE(has(e.out, "Resolved hostname."));
}

}  // namespace
}  // namespace vesktest
