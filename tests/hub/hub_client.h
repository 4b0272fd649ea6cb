#ifndef VESK_TEST_HUB_CLIENT_H
#define VESK_TEST_HUB_CLIENT_H

#include <string>
#include <vector>

#include "process.h"
#include "scripted_hub.h"

namespace hubtest {

using vesktest::Bytes;

/// A bridge played by the test: one raw TCP connection to the hub on
/// 127.0.0.1.
class HubClient {
 public:
  /// receive_buffer > 0 shrinks the socket's receive buffer before it
  /// connects, so that a client that never reads backs up quickly. The
  /// connection comes from `source`, another loopback address being another
  /// peer to the hub.
  explicit HubClient(int port, int receive_buffer = 0, const char* source = "127.0.0.1",
                     const char* target = "127.0.0.1");
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  /// Writes all bytes; false when the hub has closed the connection.
  bool send(const Bytes& bytes);
  /// Writes one byte per system call, each its own TCP segment.
  bool send_bytewise(const Bytes& bytes);

  /// One whole hub message; empty when none came in time.
  Bytes read_message(int timeout_ms = 10000);

  /// True when the hub closes the connection within the time; what it
  /// still had in flight is read and thrown away.
  bool closed_by_hub(int timeout_ms = 10000);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

/// Why a hub under a low descriptor limit cannot be tried here, or null
/// when it can: the limit is set with prlimit, and the sanitizer runtimes
/// need descriptors of their own to check memory.
const char* descriptor_limit_unavailable();

/// The real veskhub, started on a free port of 127.0.0.1 and ended with
/// SIGTERM when the object goes.
class RunningHub {
 public:
  /// `wrapper` goes in front of the command (a program that runs it).
  explicit RunningHub(std::vector<std::string> extra_args = {},
                      std::vector<std::string> wrapper = {});
  ~RunningHub();

  int port() const { return port_; }
  /// The port in the first log line that starts with `prefix` and ends with
  /// the port (and an optional "/"); throws when none comes in time.
  int port_after(const std::string& prefix);
  vesktest::ChildProcess& process() { return proc_; }

  /// True once the hub's log holds `text`.
  bool logged(const std::string& text, int timeout_ms = 10000) {
    return proc_.wait_for_err(text, timeout_ms);
  }

  /// Ends the hub with `sig`; its exit status.
  int stop(int sig);

 private:
  vesktest::ChildProcess proc_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace hubtest

#endif
