#include "seriallink.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "deadline.h"
#include "log.h"

namespace veskclient {

namespace {

// A terminal that has hung up also polls readable, and its reads return 0
// like those of a quiet line: POLLIN must not mask the hang-up.
bool hangupevent(short revents) { return revents & (POLLHUP | POLLERR | POLLNVAL); }

}  // namespace

UniqueFd openserialport(const char* comport) {
  UniqueFd fd(open(comport, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fd;

  termios oldtio, newtio;
  tcgetattr(fd.get(), &oldtio);
  memset(&newtio, 0, sizeof newtio);
  newtio.c_cflag = B115200 | CS8 | CLOCAL | CREAD;
  newtio.c_iflag = ~static_cast<tcflag_t>(IGNBRK | BRKINT | ISTRIP | INLCR | ICRNL | IXON);
  newtio.c_oflag = ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL | ONOCR | ONLRET | OFILL);
  newtio.c_lflag = ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
  newtio.c_cc[VMIN] = 0;
  newtio.c_cc[VTIME] = 0;
  cfsetispeed(&newtio, B115200);
  cfsetospeed(&newtio, B115200);
  tcflush(fd.get(), TCIFLUSH);
  tcsetattr(fd.get(), TCSANOW, &newtio);
  return fd;
}

size_t expandchunk(const uint8_t* body, size_t n, char* thisexpandedmsg) {
  static const char hex[] = "0123456789ABCDEF";
  for (size_t j = 0; j < n; ++j) {
    thisexpandedmsg[2 * j] = hex[body[j] >> 4];
    thisexpandedmsg[2 * j + 1] = hex[body[j] & 0x0F];
  }
  thisexpandedmsg[2 * n] = 's';
  thisexpandedmsg[2 * n + 1] = 0;
  return 2 * n + 1;
}

bool SerialLink::deliver(const HubMessage& msg, TextQueue* receivebackbuf) {
  const int oldmsgsize = static_cast<int>(hub_length(msg.data()));
  const uint8_t* body = msg.data() + HUB_HEADER_SIZE;
  int totalsent = 0;
  while (totalsent < oldmsgsize) {
    int thischunksize = oldmsgsize - totalsent;
    if (thischunksize > MAXSERIALCHUNKSIZE) thischunksize = MAXSERIALCHUNKSIZE;
    char thisexpandedmsg[2 * MAXSERIALCHUNKSIZE + 2];
    int length = static_cast<int>(expandchunk(body + totalsent, thischunksize, thisexpandedmsg));
    writechunk(thisexpandedmsg, length, thischunksize, msg);
    if (verbose_) {
      logout(">> %s\n", thisexpandedmsg);
      logout("Sent %d of %d bytes and ack, waiting for ack\n", totalsent + thischunksize,
             oldmsgsize);
    }
    waitforack(receivebackbuf);
    logout("Received ack (backbuf contains %d characters)\n",
           static_cast<int>(receivebackbuf->size()));
    totalsent += thischunksize;
  }
  return true;
}

void SerialLink::writechunk(const char* text, int length, int thischunksize,
                            const HubMessage& msg) {
  int thischunksent = 0;
  int64_t deadline = 0;
  while (thischunksent < length) {
    ssize_t temprval = write(hSerial_.get(), text + thischunksent, length - thischunksent);
    if (temprval < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The port's output buffer is full: wait for it to drain.
      if (!deadline) deadline = monotonic_ms() + SERIAL_WRITE_TIMEOUT_MS;
      short revents = poll_until(hSerial_.get(), POLLOUT, deadline);
      if (revents & POLLOUT) continue;
    } else if (temprval < 0 && errno == EINTR) {
      continue;
    }
    if (temprval < 0) {
      logerr("Failed to write frame, type '%c', size '%d', to Arduino\n", msg[2],
             static_cast<int>(hub_length(msg.data())));
      cleanupall();
    }
    thischunksent += static_cast<int>(temprval);
    logout("Wrote %d more (%d total) of %d bytes\n", static_cast<int>(temprval), thischunksent,
           thischunksize);
  }
}

void SerialLink::waitforack(TextQueue* receivebackbuf) {
  const int64_t deadline = monotonic_ms() + ACK_TIMEOUT_MS;
  for (;;) {
    char ackbytebuf = 0;
    ssize_t n = read(hSerial_.get(), &ackbytebuf, 1);
    if (n == 1) {
      if (ackbytebuf == 's') return;
      receivebackbuf->push(ackbytebuf);
      continue;
    }
    if (n < 0 && errno == EIO) hungup();
    short revents = poll_until(hSerial_.get(), POLLIN, deadline);
    if (revents == 0) {
      logerr("Error: The Arduino bridge on %s did not acknowledge within %d seconds\n", comport_,
             ACK_TIMEOUT_MS / 1000);
      cleanupall();
    }
    if (hangupevent(revents)) hungup();
  }
}

bool SerialLink::read_char(char* c) {
  if (inpos_ == inlen_) {
    // One read takes whatever is waiting; the characters are handed on one
    // at a time all the same.
    ssize_t n = read(hSerial_.get(), inbuf_, sizeof inbuf_);
    if (n < 0 && errno == EIO) hungup();
    if (n <= 0) return false;
    inlen_ = static_cast<size_t>(n);
    inpos_ = 0;
  }
  *c = inbuf_[inpos_++];
  return true;
}

void SerialLink::wait_events(short revents) {
  if (hangupevent(revents)) hungup();
}

void SerialLink::hungup() {
  logerr("Error: Serial port %s hung up; is the Arduino bridge still plugged in?\n", comport_);
  cleanupall();
}

}  // namespace veskclient
