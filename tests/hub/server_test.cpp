// The real veskhub over TCP on 127.0.0.1, with raw clients playing the
// bridges. "Nothing arrives" is shown by order, not by waiting: a message
// that must not arrive is followed by one that must, and the receiver's next
// message has to be the second.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "hub_client.h"

using hubtest::HubClient;
using hubtest::RunningHub;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::cat;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;

namespace {

// IDs are five bytes long. `X` plays whatever part a test needs: an ID in another hub, one held by
// two bridges in turn, or one that nobody holds. `ZERO` fills the recipient field of broadcasts,
// which name no recipient.
const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B"), C = hex("0C0C0C0C0C"),
            X = hex("7777777777"), ZERO = hex("0000000000");

// On the wire a frame takes 3 header bytes, 15 fixed bytes in the body and then its data. The
// default "hi" thus makes 3 + 15 + 2 = 20 bytes, the size the verbose log is checked for further
// down.
Bytes f(const Bytes& to, const Bytes& from, std::string text = "hi") {
  return frame_message('f', to, from, Bytes(text.begin(), text.end()));
}
Bytes b(const Bytes& from, std::string text = "hi") {
  return frame_message('b', ZERO, from, Bytes(text.begin(), text.end()));
}

/// A client joined to `hub` as `name`, holding calculator `id`. The hub
/// handles each connection's messages in order, so once a later message of
/// it has been routed, the join and the announcement have taken effect.
std::unique_ptr<HubClient> bridge(RunningHub& hub, const std::string& hubname,
                                  const std::string& name, const Bytes& id) {
  auto c = std::make_unique<HubClient>(hub.port());
  // Join and announcement leave in one send, so the hub has to split them itself. The wait that
  // follows is for the join alone.
  EXPECT_TRUE(c->send(cat({join_message(hubname, name), calcid_message(id)})));
  // The closing quote after the name is part of the pattern. Without it, waiting for "c1" would be
  // satisfied by the join of "c10".
  EXPECT_TRUE(hub.logged("join \"" + hubname + "\"/\"" + name + "\""));
  return c;
}

// GoogleTest builds a new fixture for each test, so every test has its own hub, with an empty log
// and no endpoints left from another. The clients are locals of the test body and are destroyed
// before the hub. Tests that need other options or a wrapper command start their own `RunningHub`
// instead.
class Server : public testing::Test {
 protected:
  RunningHub hub;
};

TEST_F(Server, RoutesFramesAndBroadcastsByteForByteWithinOneHub) {
  auto alice = bridge(hub, "lab", "alice", A);
  auto bob = bridge(hub, "lab", "bob", B);
  auto carol = bridge(hub, "lab", "carol", C);
  auto stranger = bridge(hub, "other", "dave", X);

  // The frame is 21 bytes long and is damaged past its header, at index 15 and in the last byte.
  // Bob must get exactly these bytes, so a hub that checked or rebuilt the body would fail here.
  Bytes odd = f(B, A, "odd");
  odd[15] = 0xEE;  // datalen and trailer are the bridges' business
  odd.back() = '#';
  ASSERT_TRUE(alice->send(cat({odd, b(A, "all")})));
  EXPECT_EQ(bob->read_message(), odd);
  EXPECT_EQ(bob->read_message(), b(A, "all"));
  // This is the first message carol reads, so the frame addressed to bob did not reach her.
  EXPECT_EQ(carol->read_message(), b(A, "all"));

  // Nothing came back to alice, nothing crossed into the other hub.
  ASSERT_TRUE(bob->send(f(A, B, "back")));
  // Alice's first message is bob's reply, which shows that her own broadcast was not echoed to
  // her.
  EXPECT_EQ(alice->read_message(), f(A, B, "back"));
  // Eve holds `C` in "other" while carol holds the same ID in "lab": IDs are kept per hub, and
  // neither takes it from the other.
  auto eve = bridge(hub, "other", "eve", C);
  ASSERT_TRUE(stranger->send(cat({f(A, X), b(X, "dave")})));
  // The broadcast was sent behind the frame to `A`, so once eve has it the hub has dealt with that
  // frame too. Only then can bob's "again" prove that nothing from "other" reached alice before
  // it.
  EXPECT_EQ(eve->read_message(), b(X, "dave"));
  ASSERT_TRUE(bob->send(f(A, B, "again")));
  EXPECT_EQ(alice->read_message(), f(A, B, "again"));
}

TEST_F(Server, ProtocolViolationsCloseOnlyTheOffender) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* logged;
  };
  // Lengths are little-endian and count the bytes after the type: 0xFD 0x03 is 0x03FD = 1021, one
  // above the limit, and is refused on the header alone, as no body follows. In the fourth case
  // the body has 5 bytes: a length of 3, "lab", then a 9 that promises nine more where none are
  // left. The last two offenders have already joined, so their log lines name hub and endpoint.
  const Case cases[] = {
      {"frame first", f(B, A), "first message is not a join (type 'f')"},
      {"announcement first", calcid_message(A), "first message is not a join (type 'c')"},
      {"empty hub name", join_message("", "x"), "join with an empty hub name"},
      {"names longer than the message", {5, 0, 'j', 3, 'l', 'a', 'b', 9}, "disagree"},
      {"oversized first", {0xFD, 0x03, 'j'}, "message length 1021 above 1020"},
      {"second join", cat({join_message("lab", "twice"), join_message("lab", "again")}),
       "refused \"lab\"/\"twice\" from 127.0.0.1:"},
      {"oversized after join", cat({join_message("lab", "big"), {0xFF, 0xFF, 'f'}}),
       "refused \"lab\"/\"big\" from 127.0.0.1:"},
  };
  // These two join before any offender and stay connected through all the cases. The frame between
  // them at the end shows that each refusal closed one connection and left the others working.
  auto alice = bridge(hub, "lab", "alice", A);
  auto bob = bridge(hub, "lab", "bob", B);
  for (const Case& c : cases) {
    HubClient offender(hub.port());
    ASSERT_TRUE(offender.send(c.bytes)) << c.name;
    EXPECT_TRUE(offender.closed_by_hub()) << c.name;
    EXPECT_TRUE(hub.logged(c.logged)) << c.name;
  }
  ASSERT_TRUE(alice->send(f(B, A)));
  EXPECT_EQ(bob->read_message(), f(B, A));
}

TEST_F(Server, AJoinUnderALiveNameReplacesTheOlderConnection) {
  auto old_alice = bridge(hub, "lab", "alice", A);
  auto bob = bridge(hub, "lab", "bob", B);
  auto carol = bridge(hub, "lab", "carol", C);
  // Not made with `bridge`, which would announce the calculator at once. The test needs the time
  // between the new join and the announcement.
  HubClient new_alice(hub.port());
  ASSERT_TRUE(new_alice.send(join_message("lab", "alice")));
  EXPECT_TRUE(old_alice->closed_by_hub());
  EXPECT_TRUE(hub.logged(", replacing 127.0.0.1:"));
  EXPECT_TRUE(hub.logged("leave \"lab\"/\"alice\" from 127.0.0.1:"));

  // The old connection's calculator went with it until announced again.
  ASSERT_TRUE(bob->send(cat({f(A, B, "lost"), f(C, B, "mark")})));
  EXPECT_EQ(carol->read_message(), f(C, B, "mark"));  // "lost" is behind us
  ASSERT_TRUE(new_alice.send(calcid_message(A)));
  ASSERT_TRUE(new_alice.send(f(B, A, "sync")));  // routed only after the ID is held
  EXPECT_EQ(bob->read_message(), f(B, A, "sync"));
  ASSERT_TRUE(bob->send(f(A, B, "found")));
  // "found" is the first message here, so "lost" was dropped and not kept for the next holder of
  // the ID.
  EXPECT_EQ(new_alice.read_message(), f(A, B, "found"));
}

TEST_F(Server, ACalculatorMovedAwayAndBackIsReachableWithItsFirstFrame) {
  auto alice = bridge(hub, "lab", "alice", X);
  auto bob = bridge(hub, "lab", "bob", B);
  auto carol = bridge(hub, "lab", "carol", X);
  // Alice and carol are separate connections, with no order between their messages. The log line
  // is what shows that the hub has handled both announcements, and carol's last.
  EXPECT_TRUE(hub.logged("calculator 7777777777 in hub \"lab\" moved from \"alice\" to \"carol\""));
  ASSERT_TRUE(bob->send(f(X, B, "where")));
  EXPECT_EQ(carol->read_message(), f(X, B, "where"));

  // Back at alice, whose bridge announced it once and never again: its
  // first frame brings it home.
  ASSERT_TRUE(alice->send(f(B, X, "home")));
  // Bob has to read this before he sends "found": it proves that alice's frame was handled, and
  // with it the move of the calculator back to her.
  EXPECT_EQ(bob->read_message(), f(B, X, "home"));
  EXPECT_TRUE(hub.logged("calculator 7777777777 in hub \"lab\" moved from \"carol\" to \"alice\""));
  ASSERT_TRUE(bob->send(f(X, B, "found")));
  EXPECT_EQ(alice->read_message(), f(X, B, "found"));

  // A bridge that never announced it still cannot speak for it.
  ASSERT_TRUE(bob->send(cat({f(C, X, "spoof"), b(X, "spoof"), f(X, B, "mark")})));
  // Alice is in the same hub and would have read bob's false broadcast first. The mark also
  // reaches her and not bob, so his attempts did not move `X` to him.
  EXPECT_EQ(alice->read_message(), f(X, B, "mark"));
}

TEST_F(Server, SpoofedSendersAndUnknownRecipientsAreDropped) {
  auto alice = bridge(hub, "lab", "alice", A);
  auto bob = bridge(hub, "lab", "bob", B);
  auto carol = bridge(hub, "lab", "carol", C);
  // Four messages that must be dropped and one that must pass, all on one connection and so
  // handled in order. They cover a sender held by another bridge, in a frame and in a broadcast, a
  // sender held by nobody, and a recipient held by nobody.
  ASSERT_TRUE(bob->send(cat({f(C, A, "as alice"), b(A, "as alice"), f(C, X, "nobody's"),
                             f(X, B, "to nobody"), f(C, B, "honest")})));
  EXPECT_EQ(carol->read_message(), f(C, B, "honest"));
  ASSERT_TRUE(bob->send(f(A, B, "honest")));
  EXPECT_EQ(alice->read_message(), f(A, B, "honest"));
}

TEST(ServerLeave, LeavingReleasesTheBridgesIds) {
  RunningHub hub({"-v"});
  auto alice = bridge(hub, "lab", "alice", A);
  auto bob = bridge(hub, "lab", "bob", B);
  // Destroying the client ends its connection. The leave must be in the log before alice sends, or
  // her frame could still be routed to bob.
  bob.reset();
  EXPECT_TRUE(hub.logged("leave \"lab\"/\"bob\" from 127.0.0.1:"));
  EXPECT_TRUE(hub.logged(": connection closed"));
  ASSERT_TRUE(alice->send(f(B, A, "gone")));
  // With the recipient gone no client can witness the drop, so the log has to show it.
  EXPECT_TRUE(hub.logged("no endpoint holds 0B0B0B0B0B"));
}

TEST_F(Server, MessagesSplitIntoSingleBytesAreReassembled) {
  auto bob = bridge(hub, "lab", "bob", B);
  HubClient alice(hub.port());
  // The body is 15 + 1005 = 1020 bytes, the longest the hub accepts; 1021 is refused in the
  // violations test. With its header the message is 1023 bytes long.
  Bytes longest = frame_message('f', B, A, Bytes(1020 - 15, 0x42));
  // One byte per send makes the hub keep partial headers and partial bodies between reads, across
  // four messages of three types.
  ASSERT_TRUE(alice.send_bytewise(
      cat({join_message("lab", "alice"), calcid_message(A), f(B, A, "one"), b(A, "two")})));
  EXPECT_EQ(bob->read_message(), f(B, A, "one"));
  EXPECT_EQ(bob->read_message(), b(A, "two"));
  ASSERT_TRUE(alice.send(longest));
  EXPECT_EQ(bob->read_message(), longest);
}

TEST_F(Server, AConnectionThatNeverJoinsIsClosed) {
  auto alice = bridge(hub, "lab", "alice", A);
  HubClient silent(hub.port());
  // The wait allowed here has to outlast the 10 seconds the hub gives a connection to join.
  EXPECT_TRUE(silent.closed_by_hub(30000));
  EXPECT_TRUE(hub.logged("no join within 10 seconds"));
  // A joined bridge that says nothing for as long is left alone.
  auto bob = bridge(hub, "lab", "bob", B);
  // Alice joined before the silent client connected and has sent nothing since, so she has been
  // idle for longer than the join limit.
  ASSERT_TRUE(alice->send(f(B, A, "still here")));
  EXPECT_EQ(bob->read_message(), f(B, A, "still here"));
}

TEST_F(Server, AReaderThatNeverReadsIsClosedAndOthersCarryOn) {
  auto alice = bridge(hub, "lab", "alice", A);
  auto carol = bridge(hub, "lab", "carol", C);
  HubClient stuck(hub.port(), 4096);
  ASSERT_TRUE(stuck.send(cat({join_message("lab", "stuck"), calcid_message(B)})));
  ASSERT_TRUE(hub.logged("join \"lab\"/\"stuck\""));

  // Far more than the hub's queue and both kernel buffers can hold, but a
  // bound on the loop all the same.
  Bytes big = frame_message('f', B, A, Bytes(1000, 0x5A));
  bool closed = false;
  // A big frame is 3 + 15 + 1000 = 1018 bytes, so the bound of 65536 rounds comes to about 67 MB.
  for (int i = 0; i < 64 * 1024 && !closed; ++i) {
    if (!alice->send(big)) break;
    // Every 64 frames, about 65 KB, alice waits until carol has a message sent behind them. The
    // hub has then handled all before it, so alice cannot run far ahead, and carol is shown to be
    // served while the stuck queue grows. The log is looked at with a wait of 0, so that the loop
    // goes on at once if the line is not there yet.
    if (i % 64 == 0) {
      ASSERT_TRUE(alice->send(f(C, A, "meanwhile")));
      ASSERT_EQ(carol->read_message(), f(C, A, "meanwhile")) << "after " << i << " frames";
      closed = hub.logged("leave \"lab\"/\"stuck\"", 0);
    }
  }
  EXPECT_TRUE(hub.logged("outbound queue full"));
  EXPECT_TRUE(stuck.closed_by_hub());
  // Neither the sender that filled the queue nor the other reader pays for the closed connection.
  ASSERT_TRUE(alice->send(b(A, "after")));
  EXPECT_EQ(carol->read_message(), b(A, "after"));
}

TEST(ServerFlow, AReaderThatFallsBehindGetsEverythingInOrderOnceItReads) {
  RunningHub hub({"-v"});
  auto alice = bridge(hub, "lab", "alice", A);
  auto carol = bridge(hub, "lab", "carol", C);
  HubClient slow(hub.port(), 4096);
  ASSERT_TRUE(slow.send(cat({join_message("lab", "slow"), calcid_message(B)})));
  ASSERT_TRUE(slow.send(f(C, B, "holds B")));  // routed only once B is slow's
  ASSERT_EQ(carol->read_message(), f(C, B, "holds B"));
  const std::string joined = "join \"lab\"/\"slow\" from ";
  std::string peer;  // as the hub names slow in its log
  for (int i = 0; i < 1000 && peer.empty(); ++i) {
    std::string log = hub.process().err();
    size_t at = log.find(joined);
    size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (end != std::string::npos)
      peer = log.substr(at + joined.size(), end - at - joined.size());
    else
      usleep(10000);
  }
  ASSERT_FALSE(peer.empty());

  // The first two data bytes hold the frame's number, high byte first: 300 gives 0x01 0x2C. A
  // lost, repeated or swapped frame therefore shows up at its exact position when the slow client
  // reads.
  auto numbered = [](int i) {
    Bytes data(1000, 0x33);
    data[0] = static_cast<uint8_t>(i >> 8);
    data[1] = static_cast<uint8_t>(i);
    return frame_message('f', B, A, data);
  };
  // Frames up to `to` for B, all routed once carol has the mark behind them.
  int sent = 0;
  // `sent` is shared with the test and lasts from call to call, so `to` is a running total and not
  // a number of frames to add.
  auto push = [&](int to) {
    for (; sent < to; ++sent) ASSERT_TRUE(alice->send(numbered(sent)));
    ASSERT_TRUE(alice->send(f(C, A, "mark")));
    ASSERT_EQ(carol->read_message(), f(C, A, "mark"));
  };
  // Until the kernel's buffers on the way are full and the hub queues, then
  // some more: well below the hub's bound (256 KiB).
  while (!hub.logged("output to " + peer + " waits for the reader", 0)) {
    ASSERT_LT(sent, 64 * 1024) << "the hub never had to wait for a reader that does not read";
    push(sent + 32);
  }
  // The loop above goes in steps of 32 frames, about 33 KB, so little is queued when the wait is
  // first noticed. These 64 frames add about 65 KB, which keeps the total near 100 KB and the
  // connection from being closed for a full queue.
  push(sent + 64);
  // Reads every frame from number 0, both those that went straight to the kernel and those the hub
  // had queued, so a mix-up where the two meet would show.
  for (int i = 0; i < sent; ++i) ASSERT_EQ(slow.read_message(), numbered(i)) << i;
  EXPECT_TRUE(hub.logged("output to " + peer + " flows again"));
  // Caught up, it is written at once again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(alice->send(f(B, A, "again")));
    EXPECT_EQ(slow.read_message(), f(B, A, "again")) << i;
  }
}

TEST_F(Server, ServesMoreConnectionsThanTheUsualDescriptorLimit) {
  const int n = 1100;
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < static_cast<rlim_t>(n + 100)) GTEST_SKIP() << "descriptor limit too low";
  // The raise is for the 1100 client sockets in this process. The hub was started by the fixture
  // before it and gains nothing from it, so it has to see to its own limit. The soft limit can go
  // no higher than the hard one, hence the skip above.
  if (lim.rlim_cur < static_cast<rlim_t>(n + 100)) {
    lim.rlim_cur = static_cast<rlim_t>(n + 100);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // From five addresses, each below its cap of connections.
  const char* const sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<HubClient>> clients;
  for (int i = 0; i < n; ++i) {
    // 1100 clients over five source addresses make 220 for each.
    clients.push_back(std::make_unique<HubClient>(hub.port(), 0, sources[i % 5]));
    // The index goes into the last two bytes, so no two clients share an ID: client 1000 gets 10
    // 00 00 03 E8.
    Bytes id = {0x10, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_TRUE(clients.back()->send(
        cat({join_message("crowd", "c" + std::to_string(i)), calcid_message(id)})));
  }
  // The hub takes the connections in its own order; wait until it has all.
  auto joined = [&] {
    std::string log = hub.process().err();
    int count = 0;
    for (size_t at = 0; (at = log.find("join \"crowd\"", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  for (int i = 0; i < 1000 && joined() < n; ++i) usleep(10000);
  // Checked before the sender joins the same hub, as its own join line would raise the count to
  // 1101.
  ASSERT_EQ(joined(), n);
  auto sender = bridge(hub, "crowd", "sender", A);
  ASSERT_TRUE(sender->send(b(A, "everyone")));
  for (int i = 0; i < n; ++i) ASSERT_EQ(clients[i]->read_message(), b(A, "everyone")) << i;
}

TEST(ServerLimits, OutOfDescriptorsItWaitsAndAcceptsWhenSomeAreFree) {
  if (const char* why = hubtest::descriptor_limit_unavailable()) GTEST_SKIP() << why;
  // Room for some twenty connections, fewer if the hub inherits descriptors.
  RunningHub hub({}, {"/usr/bin/prlimit", "--nofile=32", "--"});
  // The limit of 32 set by prlimit is both soft and hard, so an ordinary process cannot raise it
  // again. The kernel completes connections in the listen backlog, which is why all 60 clients can
  // connect and send although the hub has not accepted them all.
  std::vector<std::unique_ptr<HubClient>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<HubClient>(hub.port()));  // the backlog takes it
    ASSERT_TRUE(clients.back()->send(join_message("lab", "e" + std::to_string(i))));
  }
  EXPECT_TRUE(hub.logged("accept failed: Too many open files"));
  // Runs only after the accept failure has been logged. Closing all clients but e58 and e59 gives
  // the hub descriptors back, and e59, the last to connect, must then get its turn.
  clients.erase(clients.begin(), clients.end() - 2);
  EXPECT_TRUE(hub.logged("join \"lab\"/\"e59\""));
}

TEST(ServerLog, VerboseLogsEachRoutedMessageAndTheCounters) {
  RunningHub hub({"-v"});
  auto alice = bridge(hub, "lab", "alice", A);
  auto bob = bridge(hub, "lab", "bob", B);
  ASSERT_TRUE(alice->send(cat({f(B, A), f(X, A)})));
  EXPECT_EQ(bob->read_message(), f(B, A));
  EXPECT_TRUE(hub.logged("frame \"lab\"/\"alice\" -> \"bob\": 0A0A0A0A0A to 0B0B0B0B0B, 20 bytes"));
  EXPECT_TRUE(hub.logged("no endpoint holds 7777777777"));
  // Both frames have been logged by now, so the counters are final when the signal asks for them.
  // The frame to `X` counts as dropped and not among the frames, which gives 1 and 1.
  hub.process().signal(SIGUSR1);
  EXPECT_TRUE(hub.logged("frames 1, broadcasts 0, deliveries 1; dropped 1: unknown recipient 1"));
  EXPECT_EQ(hub.stop(SIGINT), 0);
  EXPECT_NE(hub.process().err().find("stopping on SIGINT\nstats:"), std::string::npos);
}

// As a service whose standard error is the journal, each line starts with
// the priority that journald files it under; the text stays as it is.
TEST(ServerLog, InTheJournalEachLineCarriesItsPriority) {
  {
    RunningHub hub({}, vesktest::with_stderr_as_journal({}));
    auto alice = bridge(hub, "lab", "alice", A);
    HubClient offender(hub.port());
    ASSERT_TRUE(offender.send(f(B, A)));
    EXPECT_TRUE(offender.closed_by_hub());
    EXPECT_TRUE(hub.logged("\n<4>refused "));
    EXPECT_EQ(hub.stop(SIGTERM), 0);
    const std::string err = hub.process().err();
    // `rfind` with position 0 matches only at the start of the text, so this pins the very first
    // line of the log.
    EXPECT_EQ(err.rfind("<6>veskhub listening on 127.0.0.1:", 0), 0u) << err;
    EXPECT_NE(err.find("\n<6>join \"lab\"/\"alice\""), std::string::npos) << err;
    EXPECT_NE(err.find("\n<4>refused 127.0.0.1:"), std::string::npos) << err;
    // The next line's priority follows directly on the newline, so the reason ends its line and
    // nothing is wrapped without a prefix.
    EXPECT_NE(err.find("first message is not a join (type 'f')\n<6>"), std::string::npos) << err;
  }
  vesktest::ChildProcess wrong(
      vesktest::with_stderr_as_journal(vesktest::command_for(VESKHUB_BINARY, {"-x"})));
  EXPECT_EQ(wrong.wait(10000), 1);
  EXPECT_EQ(wrong.err().rfind("<3>veskhub: unknown option -x\n<6>usage: veskhub [-l ADDRESS]", 0),
            0u)
      << wrong.err();
  // A JOURNAL_STREAM inherited from a service, by a hub started in a pipe.
  vesktest::ChildProcess piped(vesktest::command_for(VESKHUB_BINARY, {"-x"}),
                               {"JOURNAL_STREAM=1:1"});
  // systemd sets this variable to the device and inode of the journal's stream. Standard error is
  // a pipe here and does not match 1:1, so the lines must come out without priorities.
  EXPECT_EQ(piped.wait(10000), 1);
  EXPECT_EQ(piped.err().rfind("veskhub: unknown option -x\nusage: veskhub [-l ADDRESS]", 0), 0u)
      << piped.err();
}

TEST(ServerLog, QuietAboutRoutedMessagesWithoutVerbose) {
  RunningHub hub;
  auto alice = bridge(hub, "lab", "alice", A);
  auto bob = bridge(hub, "lab", "bob", B);
  ASSERT_TRUE(alice->send(f(B, A)));
  EXPECT_EQ(bob->read_message(), f(B, A));
  EXPECT_EQ(hub.stop(SIGTERM), 0);
  // The absence of a line proves something only when no more can come, so the log is searched
  // after the hub has exited.
  EXPECT_EQ(hub.process().err().find("frame "), std::string::npos);
  EXPECT_EQ(hub.process().err().find("stats:"), std::string::npos);
}

TEST(CommandLine, ListensOnLoopbackUnlessTold) {
  RunningHub hub;  // waits for "veskhub listening on 127.0.0.1:"
  EXPECT_GT(hub.port(), 0);
}

TEST(CommandLine, UsageAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    const char* text;
  };
  // Status 1 stands for a command line that cannot be used, 2 for a valid one whose listening or
  // NATS connection failed. "-vx" and "-xv" are bundled flags, of which only the bad letter is
  // named. The newline after "--bogus" pins that the value is left out of the message.
  const Case cases[] = {
      {{"-h"}, 0, true, "usage: veskhub [-l ADDRESS] [-p PORT] [-c FILE] [-v]"},
      {{"--help"}, 0, true, "  -l, --listen ADDRESS "},
      {{"--version"}, 0, true, "veskhub 2."},
      {{"-x"}, 1, false, "veskhub: unknown option -x"},
      {{"-vx"}, 1, false, "veskhub: unknown option -x"},
      {{"--verbose", "-xv"}, 1, false, "veskhub: unknown option -x"},
      {{"--bogus=1"}, 1, false, "veskhub: unknown option --bogus\n"},
      {{"-p"}, 1, false, "veskhub: option -p needs a value"},
      {{"--port"}, 1, false, "veskhub: option --port needs a value"},
      {{"--config"}, 1, false, "veskhub: option --config needs a value"},
      {{"--config="}, 1, false, "veskhub: option --config needs a file name"},
      {{"-c", "/nonexistent/hub.conf"}, 1, false, "veskhub: /nonexistent/hub.conf: No such file"},
      {{"--verbose=yes"}, 1, false, "veskhub: option --verbose takes no value"},
      {{"--port=65536"}, 1, false, "veskhub: bad port '65536'"},
      {{"--listen", "localhost"}, 1, false, "veskhub: bad listen address 'localhost'"},
      {{"-p", "65536"}, 1, false, "veskhub: bad port '65536'"},
      {{"-p", "42x"}, 1, false, "veskhub: bad port '42x'"},
      {{"-l", "localhost"}, 1, false, "veskhub: bad listen address 'localhost'"},
      {{"-l", "300.1.1.1"}, 1, false, "veskhub: bad listen address '300.1.1.1'"},
      {{"stray"}, 1, false, "veskhub: unexpected argument 'stray'"},
      {{"-N"}, 1, false, "veskhub: option -N needs a value"},
      {{"--nats", "nats://10.0.0.1:4222,,x"}, 1, false, "veskhub: bad NATS server list"},
      {{"--nats", "nats://a b"}, 1, false, "veskhub: bad NATS server list"},
      {{"--node", ""}, 1, false, "veskhub: bad node name ''"},
      {{"--node", std::string(65, 'n')}, 1, false, "veskhub: bad node name"},
      {{"--node", "a\tb"}, 1, false, "veskhub: bad node name"},
      // Nothing listens on port 1 of the loopback address.
      {{"-p", "0", "-N", "nats://127.0.0.1:1"},
       2,
       false,
       "veskhub: cannot reach the NATS servers: "},
      // A documentation address that no interface here holds.
      {{"-l", "192.0.2.1", "-p", "0"}, 2, false, "veskhub: cannot listen on 192.0.2.1:0: "},
      {{"--listen=192.0.2.1", "--port", "0"}, 2, false, "veskhub: cannot listen on 192.0.2.1:0: "},
  };
  for (const Case& c : cases) {
    vesktest::ChildProcess p(vesktest::command_for(VESKHUB_BINARY, c.args));
    // The bounded wait also catches a hub that takes a bad option and starts serving instead of
    // exiting.
    EXPECT_EQ(p.wait(10000), c.status) << c.text;
    EXPECT_NE((c.on_stdout ? p.out() : p.err()).find(c.text), std::string::npos)
        << c.text << "\nstdout: " << p.out() << "\nstderr: " << p.err();
  }
}

TEST(CommandLine, PortInUseIsAnError) {
  RunningHub first;
  std::string port = std::to_string(first.port());
  vesktest::ChildProcess second(vesktest::command_for(VESKHUB_BINARY, {"-p", port}));
  // The port is known to be taken, because `first` has been listening since its constructor
  // returned.
  EXPECT_EQ(second.wait(10000), 2);
  EXPECT_NE(
      second.err().find("veskhub: cannot listen on 127.0.0.1:" + port + ": Address already in use"),
      std::string::npos)
      << second.err();
}

TEST(CommandLine, SigtermEndsTheHubCleanly) {
  RunningHub hub;
  auto alice = bridge(hub, "lab", "alice", A);
  EXPECT_EQ(hub.stop(SIGTERM), 0);
  EXPECT_TRUE(alice->closed_by_hub());
}

}  // namespace
