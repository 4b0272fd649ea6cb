#include "seriallink.h"

#include <poll.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "deadline.h"
#include "flags.h"
#include "hexdigits.h"
#include "log.h"

namespace veskclient {

namespace {

// A terminal that has hung up also polls readable, and its reads return 0
// like those of a quiet line: POLLIN must not mask the hang-up.
bool hangupevent(short revents) { return revents & (POLLHUP | POLLERR | POLLNVAL); }

}  // namespace

size_t expandchunk(const uint8_t* body, size_t n, char* thisexpandedmsg) {
  char* end = put_hex(thisexpandedmsg, body, n);
  end[0] = 's';
  end[1] = 0;
  return 2 * n + 1;
}

Result SerialLink::deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) {
  *done = true;
  const int oldmsgsize = static_cast<int>(hub_length(msg.data()));
  const uint8_t* body = msg.data() + HUB_HEADER_SIZE;
  int totalsent = 0;
  while (totalsent < oldmsgsize) {
    int thischunksize = oldmsgsize - totalsent;
    if (thischunksize > MAXSERIALCHUNKSIZE) thischunksize = MAXSERIALCHUNKSIZE;
    char thisexpandedmsg[2 * MAXSERIALCHUNKSIZE + 2];
    int length = static_cast<int>(expandchunk(body + totalsent, thischunksize, thisexpandedmsg));
    if (writechunk(thisexpandedmsg, length, thischunksize, msg) != Result::ok)
      return Result::end_run;
    if (verbose) {
      logout(">> %s\n", thisexpandedmsg);
      logout("Sent %d of %d bytes and ack, waiting for ack\n", totalsent + thischunksize,
             oldmsgsize);
    }
    if (waitforack(receivebackbuf) != Result::ok) return Result::end_run;
    logout("Received ack (backbuf contains %d characters)\n",
           static_cast<int>(receivebackbuf->size()));
    totalsent += thischunksize;
  }
  return Result::ok;
}

Result SerialLink::writechunk(const char* text, int length, int thischunksize,
                              const HubMessage& msg) {
  int thischunksent = 0;
  int64_t deadline = 0;
  while (thischunksent < length) {
    ssize_t temprval = hSerial_->write(text + thischunksent, length - thischunksent);
    if (temprval < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The port's output buffer is full: wait for it to drain.
      if (!deadline) deadline = monotonic_ms() + SERIAL_WRITE_TIMEOUT_MS;
      short revents = hSerial_->wait(POLLOUT, deadline);
      if (revents & POLLOUT) continue;
    } else if (temprval < 0 && errno == EINTR) {
      continue;
    }
    if (temprval < 0) {
      logerr("Failed to write frame, type '%c', size '%d', to Arduino\n", msg[2],
             static_cast<int>(hub_length(msg.data())));
      return Result::end_run;
    }
    thischunksent += static_cast<int>(temprval);
    logout("Wrote %d more (%d total) of %d bytes\n", static_cast<int>(temprval), thischunksent,
           thischunksize);
  }
  return Result::ok;
}

Result SerialLink::waitforack(TextQueue* receivebackbuf) {
  const int64_t deadline = monotonic_ms() + ACK_TIMEOUT_MS;
  for (;;) {
    // The chunk has only just been written, so its 's' cannot be there yet
    // unless something is: wait first, then read what came one byte at a
    // time, since what follows the 's' belongs to the parser feed.
    short revents = hSerial_->wait(POLLIN, deadline);
    if (revents == 0) {
      logerr("Error: The Arduino bridge on %s did not acknowledge within %d seconds\n", comport_,
             ACK_TIMEOUT_MS / 1000);
      return Result::end_run;
    }
    for (;;) {
      char ackbytebuf = 0;
      ssize_t n = hSerial_->read(&ackbytebuf, 1);
      if (n != 1) {
        if (n < 0 && errno == EIO) return hungup();
        break;
      }
      if (ackbytebuf == 's') return Result::ok;
      receivebackbuf->push(ackbytebuf);
    }
    if (hangupevent(revents)) return hungup();
  }
}

Result SerialLink::read_text(const char** text, size_t* n) {
  *n = 0;
  ssize_t r = hSerial_->read(inbuf_, sizeof inbuf_);
  if (r < 0 && errno == EIO) return hungup();
  if (r > 0) {
    *text = inbuf_;
    *n = static_cast<size_t>(r);
  }
  return Result::ok;
}

Result SerialLink::wait_events(short revents) {
  if (hangupevent(revents)) return hungup();
  return Result::ok;
}

Result SerialLink::hungup() {
  logerr("Error: Serial port %s hung up; is the Arduino bridge still plugged in?\n", comport_);
  return Result::end_run;
}

}  // namespace veskclient
