#include "directlink.h"

#include <cstring>

#include "flags.h"
#include "frametext.h"
#include "hubmessage.h"
#include "log.h"

namespace veskclient {

namespace {

/// Where a hub message's frame starts: after the header and the frame
/// marker, so recipient first, as the calculator wants it.
constexpr size_t kFrameOffset = HUB_HEADER_SIZE + 2;

}  // namespace

int DirectLink::attempt() {
  int r = devh_->open();
  clock_.sleep_us(20);
  next_attempt_ms_ = now_ms() + RECONNECT_INTERVAL_MS;
  return r;
}

int DirectLink::startup_open() {
  int r;
  for (;;) {
    r = attempt();
    if (r != -1 || !persist_) break;
    logflush();
    clock_.sleep_us((next_attempt_ms_ - now_ms()) * 1000);
  }
  if (r == 0) {
    dusb_active_ = true;
    hidtime_.restart();
  }
  return r;
}

Result DirectLink::reconnect() {
  if (devh_->is_open()) return Result::ok;
  if (!persist_) {
    logerr("Calculator disconnected or unavailable.\n");
    return Result::end_run;
  }
  // The idle wait sleeps on the hub connection until the next attempt is due.
  if (now_ms() < next_attempt_ms_) return Result::ok;
  if (attempt() == 0) {
    lognote("Calculator successfully reconnected.\n");
  } else {
    // A handle that opened but could not be configured or claimed is
    // closed here rather than dropped: one a pass would add up.
    devh_->close();
  }
  return Result::ok;
}

int DirectLink::idle_timeout_ms() const {
  if (devh_->is_open()) return 0;  // the 500 ms read paces the loop
  int64_t left = next_attempt_ms_ - now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

Result DirectLink::lost() {
  devh_->close();
  if (verbose) lognote("Nulling device.\n");
  return persist_ ? Result::ok : Result::end_run;
}

Result DirectLink::deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) {
  (void)receivebackbuf;
  *done = true;
  const unsigned thismsgsize = hub_length(msg.data());
  if (thismsgsize < MIN_FRAME_LENGTH) {
    // Its frame would lack part of recipient, sender or length field, which
    // no calculator takes; below 3 the count would reach past the message.
    logwarn("Skipping message, type '%c', size '%u', from server: shorter than %u\n", msg[2],
            thismsgsize, MIN_FRAME_LENGTH);
    return Result::ok;
  }
  // The library wants a writable buffer; the queued message stays as it is.
  char buffer[MAX_INBOUND_LENGTH];
  const size_t count = thismsgsize - 3;
  if (count > sizeof buffer || msg.size() < kFrameOffset + count) {
    logwarn("Skipping message, type '%c', size '%u', from server: longer than %u\n", msg[2],
            thismsgsize, MAX_INBOUND_LENGTH);
    return Result::ok;
  }
  memcpy(buffer, msg.data() + kFrameOffset, count);
  if (devh_->send(buffer, static_cast<int>(count)) == 0) {
    hidtime_.restart();
    return Result::ok;
  }
  logerr("Error: Failed to send Direct USB frame\n");
  *done = false;
  return lost();
}

Result DirectLink::poll_inbound(TextQueue* receivebackbuf, bool* appended) {
  *appended = false;
  if (!devh_->is_open()) return Result::ok;
  clock_.sleep_us(30);
  char buffer[300];
  memset(buffer, 0, CALC_READ_SIZE);
  int n = devh_->recv(buffer, CALC_READ_SIZE);
  if (n == 0) return Result::ok;
  if (n < 0) {
    logwarn("Direct USB device disconnected!\n");
    return lost();
  }
  *appended = render_calc_frame(reinterpret_cast<uint8_t*>(buffer), n, receivebackbuf);
  if (*appended) {
    dusb_active_ = true;
    hidtime_.restart();
  }
  clock_.sleep_us(20);
  return Result::ok;
}

Result DirectLink::watchdog() {
  if (!hidtime_.expired()) return Result::ok;
  logwarn("Direct USB device may have stopped responding...\n");
  if (devh_->is_open()) {
    int ctrlstatus = devh_->get_status();
    if (ctrlstatus < 0) {
      // The next read or send decides whether it is really gone.
      logerr("Direct USB device stopped responding: status code %d!\n", ctrlstatus);
      if (!persist_) return Result::end_run;
    } else {
      lognote("Direct USB device still connected.\n");
    }
  } else {
    logerr("Direct USB device disconnected unexpectedly. Check cable and calculator.\n");
    if (!persist_) return Result::end_run;
  }
  hidtime_.restart();
  return Result::ok;
}

void DirectLink::close() {
  devh_->close();
  if (verbose) lognote("Nulling device.\n");
}

}  // namespace veskclient
