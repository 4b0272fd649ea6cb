// The hub socket in-process: the write loop's wait, and the options that
// let a hub which vanished without closing end the run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hubconnection.h"
#include "scripted_hub.h"

namespace vesktest {
namespace {

using veskclient::hubwrite;

/// A message of the largest length field, so that one write outlasts a
/// small send buffer many times over.
std::vector<uint8_t> long_message() {
  std::vector<uint8_t> m(0xFFFF + HUB_HEADER_SIZE, 'x');
  m[0] = 0xFF;
  m[1] = 0xFF;
  m[2] = 'f';
  return m;
}

TEST(HubWrite, WaitEndsOnlyWithoutProgress) {
  // The write may wait 200 ms without progress. A reader that takes a
  // little every 20 ms keeps a long write going for well over that; one
  // that stops reading ends it.
  struct Case {
    const char* name;
    bool reader_keeps_reading;
    int expected;
  } cases[] = {{"slow but moving", true, 0}, {"stalled", false, EAGAIN}};
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    UniqueFd writer(sv[0]), reader(sv[1]);
    int small = 4096;
    setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
      uint8_t buf[2048];
      while (!stop) {
        if (c.reader_keeps_reading) (void)recv(reader.get(), buf, sizeof buf, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const std::vector<uint8_t> m = long_message();
    int lastsent = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hubwrite(writer.get(), m.data(), &lastsent, 200), c.expected) << c.name;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    drain.join();
    if (c.expected == 0) {
      EXPECT_GT(took, 0.2) << "the write did outlast one wait";
    }
  }
}

TEST(HubSocket, NoticesAVanishedHubWithinAboutAMinute) {
  ScriptedHub hub;
  veskclient::HubConnection conn;
  testing::internal::CaptureStdout();
  ASSERT_EQ(conn.connecttoserver("127.0.0.1", hub.port_string().c_str(), "hub", "me"),
            veskclient::Result::ok);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hub.accept());
  auto option = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(conn.fd(), level, name, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000) << "data unacknowledged for 30 s";
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE), interval = option(IPPROTO_TCP, TCP_KEEPINTVL),
            count = option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_LE(idle + interval * count, 60) << "an idle connection within a minute";
}

}  // namespace
}  // namespace vesktest
