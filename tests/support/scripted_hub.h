#ifndef VESK_TEST_SCRIPTED_HUB_H
#define VESK_TEST_SCRIPTED_HUB_H

#include <cstdint>
#include <string>
#include <vector>

namespace vesktest {

using Bytes = std::vector<uint8_t>;

/// A hub played by the test: it listens on 127.0.0.1 (an ephemeral port),
/// takes one connection and lets the test read and write raw bytes on it.
class ScriptedHub {
 public:
  ScriptedHub();
  ~ScriptedHub();
  ScriptedHub(const ScriptedHub&) = delete;
  ScriptedHub& operator=(const ScriptedHub&) = delete;

  int port() const { return port_; }
  std::string port_string() const { return std::to_string(port_); }

  /// Waits for the bridge to connect.
  bool accept(int timeout_ms = 10000);

  /// Reads exactly n bytes; fewer when the connection closes or time runs out.
  Bytes read(size_t n, int timeout_ms = 10000);

  /// Reads one whole hub message (length field, type, body); empty when
  /// none came in time.
  Bytes read_message(int timeout_ms = 10000);

  /// True when nothing arrives for quiet_ms.
  bool quiet(int quiet_ms);

  void send(const Bytes& bytes);

  /// Shrinks the kernel's receive buffer, so that the bridge's writes block
  /// soon once the test stops reading. Best called before accept().
  void set_receive_buffer(int bytes);

  /// Closes the bridge's connection.
  void close_client();

  /// True when the bridge closed its end (a read sees end of file).
  bool peer_closed(int timeout_ms = 10000);

  int client_fd() const { return client_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
};

/// A TCP port on 127.0.0.1 that nothing listens on just now.
int free_tcp_port();

/// The join message that a bridge with these names sends.
Bytes join_message(const std::string& hub, const std::string& local);
/// The calculator-ID message for a 5-byte ID.
Bytes calcid_message(const Bytes& id);
/// A frame ('f') or broadcast ('b') message with these fields.
Bytes frame_message(char type, const Bytes& recipient, const Bytes& sender, const Bytes& data);
/// Bytes from a string of hex digit pairs ("0102FF"); spaces are skipped.
Bytes hex(const std::string& text);
/// Messages one after another, as a bridge writes them in one send.
Bytes cat(const std::vector<Bytes>& parts);

}  // namespace vesktest

#endif
