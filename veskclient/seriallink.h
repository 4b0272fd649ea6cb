#ifndef VESK_SERIALLINK_H
#define VESK_SERIALLINK_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "locallink.h"
#include "serialport.h"

namespace veskclient {

/// Body bytes in one chunk sent down to the Arduino bridge.
constexpr int MAXSERIALCHUNKSIZE = 50;
/// How long the bridge may take to acknowledge a chunk. A chunk is 101
/// characters, under 10 ms at 115200 baud; a bridge silent this long is gone.
constexpr int ACK_TIMEOUT_MS = 5000;
/// How long a write may wait for a port whose output buffer is full.
constexpr int SERIAL_WRITE_TIMEOUT_MS = 5000;

/// Writes `n` body bytes as upper-case hex digits followed by 's' and a
/// NUL; returns the number of characters to send (2n + 1).
size_t expandchunk(const uint8_t* body, size_t n, char* thisexpandedmsg);

/// The Arduino bridge on a serial port: frame text up, acknowledged hex
/// chunks down.
class SerialLink : public LocalLink {
 public:
  SerialLink(std::unique_ptr<SerialPort> hSerial, const char* comport)
      : hSerial_(std::move(hSerial)), comport_(comport) {}

  Result deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) override;
  Result read_text(const char** text, size_t* n) override;
  int wait_fd() const override { return hSerial_->fd(); }
  int idle_timeout_ms() const override { return -1; }
  Result wait_events(short revents) override;

 private:
  Result writechunk(const char* text, int length, int thischunksize, const HubMessage& msg);
  Result waitforack(TextQueue* receivebackbuf);
  Result hungup();

  std::unique_ptr<SerialPort> hSerial_;
  const char* comport_;
  // Upstream characters read from the port in one read.
  char inbuf_[4096];
};

}  // namespace veskclient

#endif
