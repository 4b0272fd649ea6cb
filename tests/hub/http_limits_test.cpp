// The real veskhub with its status server on 127.0.0.1, met by ordinary and
// by hostile HTTP clients: each route answers with its type, a request that
// breaks a limit gets its status and a closed connection, and the bridges'
// frames are routed all along.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub_client.h"

using hubtest::HubClient;
using hubtest::RunningHub;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;

namespace {

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/// One raw TCP connection to the status server.
class HttpClient {
 public:
  explicit HttpClient(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HttpClient() { close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool send(const std::string& text) {
    size_t sent = 0;
    while (connected_ && sent < text.size()) {
      ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return connected_;
  }

  /// What arrives until the server closes; `closed` says whether it did
  /// within the time.
  std::string read_to_end(int timeout_ms, bool* closed = nullptr) {
    long long deadline = now_ms() + timeout_ms;
    std::string out;
    for (;;) {
      long long left = deadline - now_ms();
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        if (closed) *closed = false;
        return out;
      }
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  /// Reads until `text` has come; false when it did not in time.
  bool read_until(const std::string& text, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (got_.find(text) == std::string::npos) {
      long long left = deadline - now_ms();
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

/// The whole response to one request.
std::string fetch(int port, const std::string& request) {
  HttpClient c(port);
  EXPECT_TRUE(c.send(request));
  bool closed = false;
  std::string response = c.read_to_end(30000, &closed);
  EXPECT_TRUE(closed) << "the server kept the connection after " << request;
  return response;
}

/// The value of the sample `series` in an exposition text; -1 if missing.
long long sample(const std::string& metrics, const std::string& series) {
  size_t at = metrics.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stoll(metrics.substr(at + series.size() + 2));
}

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B");

class StatusServer : public testing::Test {
 protected:
  RunningHub hub{{"--http", "127.0.0.1:0"}};
  int http = hub.port_after("veskhub status page on http://127.0.0.1:");

  std::unique_ptr<HubClient> bridge(const std::string& name, const Bytes& id) {
    auto c = std::make_unique<HubClient>(hub.port());
    Bytes m = join_message("lab", name);
    Bytes cid = calcid_message(id);
    m.insert(m.end(), cid.begin(), cid.end());
    EXPECT_TRUE(c->send(m));
    EXPECT_TRUE(hub.logged("join \"lab\"/\"" + name + "\""));
    return c;
  }

  /// A frame from alice reaches bob, whatever the HTTP side is going through.
  void expect_routing(HubClient& alice, HubClient& bob, const std::string& text) {
    Bytes f = frame_message('f', B, A, Bytes(text.begin(), text.end()));
    ASSERT_TRUE(alice.send(f));
    EXPECT_EQ(bob.read_message(), f) << "routing stalled: " << text;
  }
};

TEST_F(StatusServer, EachRouteAnswersWithItsTypeAndEverythingElseWithItsError) {
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* header;  // a line the head must hold
  } cases[] = {
      {"page", get("/"), "HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8"},
      {"page with a switch", get("/?nosse"), "HTTP/1.1 200 OK", "Content-Security-Policy: "},
      {"document", get("/status.json"), "HTTP/1.1 200 OK", "Content-Type: application/json"},
      {"metrics", get("/metrics"), "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close"},
      {"unknown path", get("/etc/passwd"), "HTTP/1.1 404 Not Found", "Connection: close"},
      {"not GET", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413", ""},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    std::string response = fetch(http, c.request);
    EXPECT_EQ(response.rfind(c.status, 0), 0u) << c.what << ":\n" << response.substr(0, 300);
    EXPECT_NE(response.find(std::string("\r\n") + c.header), std::string::npos) << c.what;
  }
  EXPECT_NE(fetch(http, get("/")).find("<title>veskhub status</title>"), std::string::npos);
}

TEST_F(StatusServer, HostileClientsAreBoundedAndRoutingGoesOn) {
  auto alice = bridge("alice", A);
  auto bob = bridge("bob", B);

  // A request head far above its limit: 431 and closed.
  std::string huge = "GET / HTTP/1.1\r\nX-Padding: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  {
    HttpClient c(http);
    c.send(huge);  // the server may close before it has all of it
    bool closed = false;
    std::string response = c.read_to_end(30000, &closed);
    EXPECT_EQ(response.rfind("HTTP/1.1 431", 0), 0u) << response.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  expect_routing(*alice, *bob, "after a huge head");

  // A head that trickles in a byte at a time never completes: 408 at the
  // head's deadline, however busy the trickle keeps the connection.
  std::atomic<bool> trickling{true};
  HttpClient slow(http);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  std::thread trickle([&] {
    while (trickling) {
      if (!slow.send("X")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // Idle connections up to the limit; those beyond it are told 503 at once.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(std::make_unique<HttpClient>(http));
  int busy = 0;
  for (auto& c : idle) {
    bool closed = false;
    std::string r = c->read_to_end(busy ? 2000 : 200, &closed);
    if (closed && r.rfind("HTTP/1.1 503", 0) == 0) ++busy;
  }
  EXPECT_GE(busy, 6);
  expect_routing(*alice, *bob, "with every HTTP connection taken");

  EXPECT_TRUE(slow.read_until("HTTP/1.1 408", 30000));
  trickling = false;
  trickle.join();
  idle.clear();

  // Event-stream viewers up to their limit; the next is told 503. None of
  // them reads, and their streams must not hold up the routing.
  std::vector<std::unique_ptr<HttpClient>> viewers;
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(std::make_unique<HttpClient>(http, 4096));
    ASSERT_TRUE(viewers.back()->send(get("/events")));
    ASSERT_TRUE(viewers.back()->read_until("text/event-stream", 10000)) << "viewer " << i;
  }
  EXPECT_EQ(fetch(http, get("/events")).rfind("HTTP/1.1 503", 0), 0u);

  // Bridges come and go: every change is an event for every viewer, far
  // more than viewers that do not read may queue.
  for (int i = 0; i < 1500; ++i) {
    HubClient churn(hub.port());
    ASSERT_TRUE(
        churn.send(join_message("lab", "churn" + std::to_string(i) + std::string(100, 'x'))));
  }
  EXPECT_TRUE(hub.logged("leave \"lab\"/\"churn1499"));
  expect_routing(*alice, *bob, "with every viewer stuck");
  std::string metrics;
  for (int i = 0; i < 100; ++i) {
    metrics = fetch(http, get("/metrics"));
    if (metrics.find("veskhub_http_event_viewers 0\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(sample(metrics, "veskhub_http_event_viewers"), 0) << metrics;
  EXPECT_EQ(sample(metrics, "veskhub_http_refused_total{cause=\"slow_viewer\"}"), 32);
  EXPECT_EQ(sample(metrics, "veskhub_http_refused_total{cause=\"head_too_large\"}"), 1);
  // The trickle, and the idle connections that sent no head either.
  EXPECT_GE(sample(metrics, "veskhub_http_refused_total{cause=\"timeout\"}"), 1);
  EXPECT_EQ(sample(metrics, "veskhub_http_refused_total{cause=\"busy\"}"), busy + 1);
  expect_routing(*alice, *bob, "at the end");
}

TEST(StatusServerStart, AWrongOrTakenAddressStopsTheStart) {
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {{"--http", "127.0.0.1:" + port}, 2, "status server: cannot listen on 127.0.0.1:" + port},
      {{"--http", "localhost:8080"}, 1, "bad status address 'localhost:8080'"},
      {{"--http", "127.0.0.1"}, 1, "bad status address"},
      {{"--status-interval", "0"}, 1, "bad status interval '0'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-p", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vesktest::ChildProcess hub(vesktest::command_for(VESKHUB_BINARY, args));
    EXPECT_EQ(hub.wait(10000), c.status) << c.args.back();
    EXPECT_NE(hub.err().find(c.said), std::string::npos) << hub.err();
  }
  close(taken);
}

}  // namespace
