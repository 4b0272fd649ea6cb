#include "directlink.h"

#include <unistd.h>
#include <cstring>

#include "bridge.h"
#include "deadline.h"
#include "hubmessage.h"
#include "log.h"

namespace veskclient {

namespace {

/// Where a hub message's frame starts: after the header and the frame
/// marker, so recipient first, as the calculator wants it.
constexpr size_t kFrameOffset = HUB_HEADER_SIZE + 2;

constexpr uint8_t USB_GET_STATUS_TYPE = 0x80;  // device to host, standard, device
constexpr uint8_t USB_GET_STATUS = 0;
constexpr int CALC_CHECK_TIMEOUT_MS = 5000;

}  // namespace

bool render_calc_frame(uint8_t* frame, int n, TextQueue* receivebackbuf) {
  if (n < CALC_FRAME_MIN || n > CALC_FRAME_MAX) return false;
  // A length handed on to the hub never has its top bit set.
  frame[11] &= 0x7F;
  for (int i = 0; i < 5; ++i) {
    uint8_t t = frame[i];
    frame[i] = frame[i + 5];
    frame[i + 5] = t;
  }
  static const char hex[] = "0123456789ABCDEF";
  char text[2 * CALC_FRAME_MAX + 8];
  size_t len = 0;
  for (int j = 0; j < n; ++j) {
    if (j == 0) text[len++] = '|';
    if (j == 5) text[len++] = '.';
    if (j == 10) text[len++] = ',';
    if (j == 12) text[len++] = ':';
    text[len++] = hex[frame[j] >> 4];
    text[len++] = hex[frame[j] & 0x0F];
  }
  text[len++] = '>';
  text[len++] = '\n';
  receivebackbuf->append(text, len);
  return true;
}

int DirectLink::attempt() {
  usb_dev_handle* h = nullptr;
  int r = open_ti_usb(h);
  usleep(20);
  next_attempt_ms_ = monotonic_ms() + RECONNECT_INTERVAL_MS;
  devh_.reset(h);
  return r;
}

int DirectLink::startup_open() {
  int r;
  for (;;) {
    r = attempt();
    if (r != -1 || !persist_) break;
    int64_t wait = next_attempt_ms_ - monotonic_ms();
    if (wait > 0) usleep(static_cast<useconds_t>(wait * 1000));
  }
  if (r == 0) {
    dusb_active_ = true;
    hidtime_.restart();
  }
  return r;
}

void DirectLink::reconnect() {
  if (devh_) return;
  if (!persist_) {
    logerr("Calculator disconnected or unavailable.\n");
    cleanupall();
  }
  // The idle wait sleeps on the hub connection until the next attempt is due.
  if (monotonic_ms() < next_attempt_ms_) return;
  if (attempt() == 0) {
    lognote("Calculator successfully reconnected.\n");
  } else {
    // A handle that opened but could not be configured or claimed is
    // closed here rather than dropped: one a pass would add up.
    devh_.reset();
  }
}

int DirectLink::idle_timeout_ms() const {
  if (devh_) return 0;  // the 500 ms read paces the loop
  int64_t left = next_attempt_ms_ - monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

void DirectLink::lost() {
  devh_.reset();
  if (verbose_) lognote("Nulling device.\n");
  if (!persist_) cleanupall();
}

bool DirectLink::deliver(const HubMessage& msg, TextQueue* receivebackbuf) {
  (void)receivebackbuf;
  const unsigned thismsgsize = hub_length(msg.data());
  if (thismsgsize < MIN_FRAME_LENGTH) {
    // Its frame would lack part of recipient, sender or length field, which
    // no calculator takes; below 3 the count would reach past the message.
    logwarn("Skipping message, type '%c', size '%u', from server: shorter than %u\n", msg[2],
            thismsgsize, MIN_FRAME_LENGTH);
    return true;
  }
  // The library wants a writable buffer; the queued message stays as it is.
  char buffer[MAX_INBOUND_LENGTH];
  const size_t count = thismsgsize - 3;
  if (count > sizeof buffer || msg.size() < kFrameOffset + count) {
    logwarn("Skipping message, type '%c', size '%u', from server: longer than %u\n", msg[2],
            thismsgsize, MAX_INBOUND_LENGTH);
    return true;
  }
  memcpy(buffer, msg.data() + kFrameOffset, count);
  if (send_ti_buffer(devh_.get(), buffer, static_cast<int>(count)) == 0) {
    hidtime_.restart();
    return true;
  }
  logerr("Error: Failed to send Direct USB frame\n");
  lost();
  return false;
}

bool DirectLink::poll_inbound(TextQueue* receivebackbuf) {
  if (!devh_) return false;
  usleep(30);
  char buffer[300];
  memset(buffer, 0, CALC_READ_SIZE);
  int n = recv_ti_buffer(devh_.get(), buffer, CALC_READ_SIZE);
  if (n == 0) return false;
  if (n < 0) {
    logwarn("Direct USB device disconnected!\n");
    lost();
    return false;
  }
  bool taken = render_calc_frame(reinterpret_cast<uint8_t*>(buffer), n, receivebackbuf);
  if (taken) {
    dusb_active_ = true;
    hidtime_.restart();
  }
  usleep(20);
  return taken;
}

void DirectLink::watchdog() {
  if (!hidtime_.expired()) return;
  logwarn("Direct USB device may have stopped responding...\n");
  if (devh_) {
    char controlbuffer[2];
    int ctrlstatus = usb_control_msg(devh_.get(), USB_GET_STATUS_TYPE, USB_GET_STATUS, 0, 0,
                                     controlbuffer, sizeof controlbuffer, CALC_CHECK_TIMEOUT_MS);
    if (ctrlstatus < 0) {
      // The next read or send decides whether it is really gone.
      logerr("Direct USB device stopped responding: status code %d!\n", ctrlstatus);
      if (!persist_) cleanupall();
    } else {
      lognote("Direct USB device still connected.\n");
    }
  } else {
    logerr("Direct USB device disconnected unexpectedly. Check cable and calculator.\n");
    if (!persist_) cleanupall();
  }
  hidtime_.restart();
}

void DirectLink::close() {
  devh_.reset();
  if (verbose_) lognote("Nulling device.\n");
}

std::unique_ptr<LocalLink> opendirectlink(const Settings& settings) {
  if (settings.comport) logwarn("Warning: -c command-line option ignored for Direct USB\n");
  if (settings.persist && settings.verbose)
    logout("Info: Attempting to find calculator.  Press CTRL-C to abort.\n");
  auto link = std::make_unique<DirectLink>(settings.persist, settings.verbose != 0);
  int r = link->startup_open();
  if (r < 0) {
    if (r == -2) logerr("Calculator found but could not be opened, check permissions.\n");
    logerr("Failed to open Direct USB connection to calculator.\n");
    // cleanupall does not know this link yet: close the handle a failed
    // claim left behind the way it would.
    link->close();
    cleanupall();
  }
  lognote("Direct USB connection created successfully.\n");
  return link;
}

}  // namespace veskclient
