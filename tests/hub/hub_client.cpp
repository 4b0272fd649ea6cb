/*
 * Gives hub tests a raw TCP peer and a running veskhub to point it at. RunningHub starts the
 * process, reads the port out of its log and stops it with a signal; HubClient connects to such a
 * port and moves bytes over one blocking socket. Reads go through poll against a deadline on the
 * steady clock, so a silent hub ends in a false or empty result and not in a hang.
 */
#include "hub_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace hubtest {

namespace {

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool wait_readable(int fd, long long deadline) {
  // A deadline already past becomes a zero time-out: poll then only checks, so data that has
  // arrived is still read. A negative value would make poll wait without limit.
  long long left = deadline - now_ms();
  if (left < 0) left = 0;
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(left)) > 0;
}

/// Reads exactly n bytes into out; false on end of stream or time-out.
bool read_exact(int fd, size_t n, Bytes* out, long long deadline) {
  while (n > 0) {
    if (!wait_readable(fd, deadline)) return false;
    uint8_t buf[4096];
    // Asks for no more than n, so bytes of the next message stay in the socket for the next call.
    ssize_t r = recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
    if (r <= 0) return false;
    out->insert(out->end(), buf, buf + r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

HubClient::HubClient(int port, int receive_buffer, const char* source, const char* target) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("hub client: no socket");
  if (receive_buffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The source port stays 0, so the kernel picks a free one and only the address is fixed.
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    close(fd_);
    throw std::runtime_error(std::string("hub client: cannot bind to ") + source);
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, target, &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    throw std::runtime_error("hub client: cannot connect");
  }
}

HubClient::~HubClient() { close(fd_); }

bool HubClient::send(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HubClient::send_bytewise(const Bytes& bytes) {
  for (uint8_t b : bytes) {
    if (::send(fd_, &b, 1, MSG_NOSIGNAL) != 1) return false;
    // Gives the hub the chance to read each byte on its own.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One deadline covers header and body. The length is little-endian and leaves out the three header
// bytes: FC 03 gives 0xFC + 3 * 256 = 1020 more bytes to read.
Bytes HubClient::read_message(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  Bytes msg;
  if (!read_exact(fd_, 3, &msg, deadline)) return {};
  size_t length = msg[0] | (msg[1] << 8);
  if (!read_exact(fd_, length, &msg, deadline)) return {};
  return msg;
}

bool HubClient::closed_by_hub(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (!wait_readable(fd_, deadline)) return false;
    uint8_t buf[65536];
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

RunningHub::RunningHub(std::vector<std::string> extra_args, std::vector<std::string> wrapper)
    : proc_([&] {
        std::vector<std::string> args = {"-p", "0"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<std::string> cmd = vesktest::command_for(VESKHUB_BINARY, args);
        cmd.insert(cmd.begin(), wrapper.begin(), wrapper.end());
        return cmd;
      }()) {
  std::string address = "127.0.0.1";
  for (size_t i = 0; i + 1 < extra_args.size(); ++i)
    if (extra_args[i] == "-l" || extra_args[i] == "--listen") address = extra_args[i + 1];
  port_ = port_after("veskhub listening on " + address + ":");
}

int RunningHub::port_after(const std::string& prefix) {
  if (!proc_.wait_for_err(prefix, 10000)) throw std::runtime_error("hub did not log " + prefix);
  // The line is written whole; wait for its end all the same.
  for (int i = 0; i < 1000; ++i) {
    std::string err = proc_.err();
    size_t at = err.find(prefix) + prefix.size();
    size_t end = err.find('\n', at);
    // stoi stops at the first character that is no digit, so a "/" after the port does no harm.
    if (end != std::string::npos) return std::stoi(err.substr(at, end - at));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("hub did not end the line " + prefix);
}

RunningHub::~RunningHub() {
  // A test that called stop itself already has the exit status, so there is no second signal and
  // wait.
  if (stopped_) return;
  // Every test ends with a clean exit, which is also where a sanitizer
  // build reports what it found.
  int status = stop(SIGTERM);
  if (status != 0) ADD_FAILURE() << "veskhub ended with status " << status << ":\n" << proc_.err();
}

int RunningHub::stop(int sig) {
  stopped_ = true;
  proc_.signal(sig);
  return proc_.wait(10000);
}

const char* descriptor_limit_unavailable() {
#ifdef VESK_SANITIZED
  return "the sanitizer runtimes need descriptors of their own to check memory";
#else
  return access("/usr/bin/prlimit", X_OK) != 0 ? "no prlimit" : nullptr;
#endif
}

}  // namespace hubtest
