#ifndef VESK_SERIALLINK_H
#define VESK_SERIALLINK_H

#include <cstddef>
#include <cstdint>

#include "locallink.h"
#include "unique_fd.h"

namespace veskclient {

/// Body bytes in one chunk sent down to the Arduino bridge.
constexpr int MAXSERIALCHUNKSIZE = 50;
/// How long the bridge may take to acknowledge a chunk. A chunk is 101
/// characters, under 10 ms at 115200 baud; a bridge silent this long is gone.
constexpr int ACK_TIMEOUT_MS = 5000;
/// How long a write may wait for a port whose output buffer is full.
constexpr int SERIAL_WRITE_TIMEOUT_MS = 5000;

/// Opens the port non-blocking and sets it to 115200 baud, 8N1, raw.
/// Returns the descriptor, invalid when the port cannot be opened.
UniqueFd openserialport(const char* comport);

/// Writes `n` body bytes as upper-case hex digits followed by 's' and a
/// NUL; returns the number of characters to send (2n + 1).
size_t expandchunk(const uint8_t* body, size_t n, char* thisexpandedmsg);

/// The Arduino bridge on a serial port: frame text up, acknowledged hex
/// chunks down.
class SerialLink : public LocalLink {
 public:
  SerialLink(UniqueFd hSerial, const char* comport, bool verbose)
      : hSerial_(std::move(hSerial)), comport_(comport), verbose_(verbose) {}

  bool deliver(const HubMessage& msg, TextQueue* receivebackbuf) override;
  bool read_char(char* c) override;
  int wait_fd() const override { return hSerial_.get(); }
  int idle_timeout_ms() const override { return -1; }
  void wait_events(short revents) override;

 private:
  void writechunk(const char* text, int length, int thischunksize, const HubMessage& msg);
  void waitforack(TextQueue* receivebackbuf);
  [[noreturn]] void hungup();

  UniqueFd hSerial_;
  const char* comport_;
  bool verbose_;
  // Upstream characters read from the port and not yet handed on.
  char inbuf_[4096];
  size_t inlen_ = 0;
  size_t inpos_ = 0;
};

}  // namespace veskclient

#endif
