/*
 * Plays the hub's side of a TCP connection and builds the byte messages that tests send or expect.
 * The constructor already listens, so a client can connect before accept() takes the connection
 * into client_; reads and sends need that step first. Reads wait in poll() against a deadline, so
 * a silent peer ends them instead of hanging the test. The free functions below build messages
 * with a two-byte length, low byte first, then a type byte and the body.
 */
#include "scripted_hub.h"

#include "hexdigits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vesktest {

namespace {

bool wait_readable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ScriptedHub::ScriptedHub() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || listen(listener_, 4))
    throw std::runtime_error("scripted hub: cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ScriptedHub::~ScriptedHub() {
  if (client_ >= 0) close(client_);
  close(listener_);
}

bool ScriptedHub::accept(int timeout_ms) {
  if (!wait_readable(listener_, timeout_ms)) return false;
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return client_ >= 0;
}

Bytes ScriptedHub::read(size_t n, int timeout_ms) {
  Bytes out;
  long long deadline = now_ms() + timeout_ms;
  // TCP may deliver a message in pieces, so the loop gathers them under one deadline. It never
  // asks for more than is missing, which leaves the next message's bytes in the socket.
  while (out.size() < n) {
    long long left = deadline - now_ms();
    if (left <= 0 || !wait_readable(client_, static_cast<int>(left))) break;
    uint8_t buf[4096];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = recv(client_, buf, want, 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

Bytes ScriptedHub::read_message(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  Bytes head = read(3, timeout_ms);
  if (head.size() < 3) return {};
  // The length counts the body without these three bytes: 0A 00 'c' announces 10 more, 13 in all.
  // A length of 0 gives back just the head.
  size_t length = head[0] | (head[1] << 8);
  long long left = deadline - now_ms();
  Bytes body = read(length, left > 0 ? static_cast<int>(left) : 0);
  // The bytes already taken are dropped here, so the stream cannot be read as messages after a
  // body cut short.
  if (body.size() < length) return {};
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

// End of file makes the socket readable too, so a closed connection is not quiet.
bool ScriptedHub::quiet(int quiet_ms) { return !wait_readable(client_, quiet_ms); }

void ScriptedHub::send(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
    // here instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("scripted hub: send failed");
    sent += static_cast<size_t>(n);
  }
}

void ScriptedHub::set_receive_buffer(int bytes) {
  // Before accept() the listener passes it on, and the window is small from
  // the first segment; TCP never shrinks a window it has advertised.
  setsockopt(client_ >= 0 ? client_ : listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void ScriptedHub::close_client() {
  if (client_ >= 0) close(client_);
  client_ = -1;
}

bool ScriptedHub::peer_closed(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    long long left = deadline - now_ms();
    if (left <= 0 || !wait_readable(client_, static_cast<int>(left))) return false;
    uint8_t buf[4096];
    ssize_t r = recv(client_, buf, sizeof buf, 0);
    // Data still unread is thrown away on the way to the end, and a reset counts as closed as
    // well.
    if (r <= 0) return true;
  }
}

int free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

Bytes join_message(const std::string& hub, const std::string& local) {
  // The 2 stands for the two name-length bytes: "hub1" and "desk" give 4 + 4 + 2 = 10. The high
  // length byte is fixed at 0, so both names together may have at most 253 bytes.
  Bytes m = {static_cast<uint8_t>(hub.size() + local.size() + 2), 0, 'j',
             static_cast<uint8_t>(hub.size())};
  m.insert(m.end(), hub.begin(), hub.end());
  m.push_back(static_cast<uint8_t>(local.size()));
  m.insert(m.end(), local.begin(), local.end());
  return m;
}

Bytes calcid_message(const Bytes& id) {
  // The length 10 is fixed for five ID bytes written as two hex digits each.
  std::string m = {10, 0, 'c'};
  append_hex(&m, id.data(), id.size());
  return Bytes(m.begin(), m.end());
}

Bytes frame_message(char type, const Bytes& recipient, const Bytes& sender, const Bytes& data) {
  // The 15 is marker 2, recipient 5, sender 5, data length 2 and trailer 1. Two data bytes give
  // length 17 and 20 bytes in all, with the data at 17 and 18 and the '*' at 19.
  const size_t length = data.size() + 15;
  Bytes m(length + 3);
  m[0] = static_cast<uint8_t>(length & 0xFF);
  m[1] = static_cast<uint8_t>(length >> 8);
  m[2] = static_cast<uint8_t>(type);
  m[3] = 0xFF;
  m[4] = 0x89;
  // A longer ID is cut to its five-byte field; a shorter one leaves zeros behind it.
  std::copy_n(recipient.begin(), std::min<size_t>(recipient.size(), 5), m.begin() + 5);
  std::copy_n(sender.begin(), std::min<size_t>(sender.size(), 5), m.begin() + 10);
  m[15] = static_cast<uint8_t>(data.size() & 0xFF);
  m[16] = static_cast<uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), m.begin() + 17);
  m[17 + data.size()] = '*';
  return m;
}

Bytes hex(const std::string& text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is waiting. Characters that are not digits
  // are skipped even inside a pair, and a last single digit is dropped: "414" gives only 41.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vesktest
