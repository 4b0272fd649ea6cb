/*
 * Opens a terminal device and wraps it as a SerialPort. openserialport sets *error ahead of the
 * steps that may fail, so an early return only has to give null. Once all steps have worked, the
 * descriptor moves into a TerminalPort, which passes reads and writes straight to the system
 * calls.
 */
#include "serialport.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cstring>

#include "deadline.h"
#include "unique_fd.h"

namespace veskclient {

namespace {

class TerminalPort : public SerialPort {
 public:
  explicit TerminalPort(UniqueFd fd) : hSerial_(std::move(fd)) {}
  ssize_t read(char* buf, size_t n) override { return ::read(hSerial_.get(), buf, n); }
  ssize_t write(const char* buf, size_t n) override { return ::write(hSerial_.get(), buf, n); }
  short wait(short events, int64_t deadline) override {
    return poll_until(hSerial_.get(), events, deadline);
  }
  int fd() const override { return hSerial_.get(); }

 private:
  UniqueFd hSerial_;
};

}  // namespace

std::unique_ptr<SerialPort> openserialport(const char* comport, SerialOpenError* error) {
  *error = SerialOpenError::cannot_open;
  // O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK lets a write to a
  // full output buffer fail with EAGAIN instead of blocking.
  UniqueFd fd(open(comport, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return nullptr;

  *error = SerialOpenError::not_a_terminal;
  termios oldtio, newtio;
  // Fails for a descriptor that is no terminal, such as /dev/null, which open() itself accepts.
  if (tcgetattr(fd.get(), &oldtio) != 0) return nullptr;
  memset(&newtio, 0, sizeof newtio);
  newtio.c_cflag = B115200 | CS8 | CLOCAL | CREAD;
  newtio.c_iflag = ~static_cast<tcflag_t>(IGNBRK | BRKINT | ISTRIP | INLCR | ICRNL | IXON);
  newtio.c_oflag = ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL | ONOCR | ONLRET | OFILL);
  newtio.c_lflag = ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
  newtio.c_cc[VMIN] = 0;
  newtio.c_cc[VTIME] = 0;
  cfsetispeed(&newtio, B115200);
  cfsetospeed(&newtio, B115200);
  // Drops bytes that arrived before this point and were not read.
  tcflush(fd.get(), TCIFLUSH);
  if (tcsetattr(fd.get(), TCSANOW, &newtio) != 0) return nullptr;
  *error = SerialOpenError::none;
  return std::make_unique<TerminalPort>(std::move(fd));
}

}  // namespace veskclient
