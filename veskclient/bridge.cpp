#include "bridge.h"

#include <poll.h>

#include "flags.h"
#include "log.h"

namespace veskclient {

int cleanupall(LocalLink* link, HubConnection* hub) {
  if (link) link->close();
  if (hub) hub->close();
  logflush();
  return 255;
}

Bridge::Bridge(HubConnection* hub, LocalLink* link) : hub_(hub), link_(link), parser_(hub) {}

int Bridge::run() {
  for (;;) {
    bool busy = false;
    if (pass(&busy) != Result::ok) return cleanupall(link_, hub_);
    logflush();
    // Messages held back while the parser was inside a frame go at once.
    if (busy && parser_.frameindex() == 0 && !sendbuf_.empty()) continue;
    if (waitidle() != Result::ok) return cleanupall(link_, hub_);
  }
}

Result Bridge::pass(bool* busy) {
  bool did = false;
  *busy = false;
  if (link_->reconnect() != Result::ok) return Result::end_run;
  if (!hub_quiet_) {
    if (hub_->receivefromserver(&sendbuf_, &did) != Result::ok) return Result::end_run;
    *busy |= did;
    boundqueue();
  }
  if (parser_.frameindex() == 0) {
    if (deliver(&did) != Result::ok) return Result::end_run;
    *busy |= did;
  }
  if (link_->poll_inbound(&receivebackbuf_, &did) != Result::ok) return Result::end_run;
  *busy |= did;
  if (link_->watchdog() != Result::ok) return Result::end_run;
  // What the parser handed on goes to the hub even when the feed failed
  // further on (a port that hung up), as it would have frame by frame.
  Result fed = feedparser(&did);
  if (hub_->flush() != Result::ok || fed != Result::ok) return Result::end_run;
  *busy |= did;
  hub_quiet_ = link_quiet_ = false;
  return Result::ok;
}

void Bridge::boundqueue() {
  while (sendbuf_.size() > MAX_PENDING_MESSAGES) {
    sendbuf_.pop_front();
    ++dropped_;
    if (!dropping_) {
      dropping_ = true;
      logerr(
          "Warning: %zu messages from the hub wait for the local link; dropping the oldest "
          "(%lu dropped so far)\n",
          MAX_PENDING_MESSAGES, dropped_);
    }
  }
}

Result Bridge::deliver(bool* delivered) {
  *delivered = false;
  while (!sendbuf_.empty()) {
    if (!link_->ready_to_deliver()) break;
    const HubMessage& msg = sendbuf_.front();
    bool done = false;
    if (link_->deliver(msg, &receivebackbuf_, &done) != Result::ok) return Result::end_run;
    if (verbose) dumpdelivery(msg);
    if (!done) continue;  // kept at the front; the link says when to go on
    sendbuf_.pop_front();
    *delivered = true;
  }
  // The link has taken all that waited: a later overflow is a new outage.
  if (sendbuf_.empty()) dropping_ = false;
  return Result::ok;
}

Result Bridge::feedtext(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (parser_.feed(text[i]) != Result::ok) return Result::end_run;
  return Result::ok;
}

Result Bridge::feedparser(bool* fed) {
  *fed = false;
  char c;
  while (receivebackbuf_.pop(&c)) {
    *fed = true;
    if (parser_.feed(c) != Result::ok) return Result::end_run;
  }
  if (link_quiet_) return Result::ok;
  for (;;) {
    const char* text = nullptr;
    size_t n = 0;
    if (link_->read_text(&text, &n) != Result::ok) return Result::end_run;
    if (n == 0) return Result::ok;
    *fed = true;
    if (feedtext(text, n) != Result::ok) return Result::end_run;
  }
}

Result Bridge::waitidle() {
  int timeout = link_->idle_timeout_ms();
  if (timeout == 0) return Result::ok;
  pollfd fds[2] = {{hub_->fd(), POLLIN, 0}, {link_->wait_fd(), POLLIN, 0}};
  nfds_t n = fds[1].fd >= 0 ? 2 : 1;
  // A pass that found work may have left more behind; poll says at once.
  if (poll(fds, n, timeout) <= 0) return Result::ok;
  hub_quiet_ = fds[0].revents == 0;
  link_quiet_ = n == 2 && fds[1].revents == 0;
  if (n == 2 && fds[1].revents) return link_->wait_events(fds[1].revents);
  return Result::ok;
}

void Bridge::dumpdelivery(const HubMessage& msg) {
  const int thismsgsize = static_cast<int>(hub_length(msg.data()));
  const uint8_t* body = msg.data() + HUB_HEADER_SIZE;
  auto gap = [thismsgsize](int i) {
    return i == 1 || i == 6 || i == 11 || i == 13 || i == thismsgsize - 2;
  };
  for (int i = 0; i < thismsgsize; ++i) {
    logout("%02X", body[i]);
    if (gap(i)) logout(" ");
  }
  logout("\n");
  for (int i = 0; i < thismsgsize; ++i) {
    uint8_t b = body[i];
    if (b >= 0x20 && b <= 0x7E)
      logout("%c ", b);
    else
      logout("? ");
    if (gap(i)) logout(" ");
  }
  logout("\nWrote frame, type '%c', size '%d', to bridge\n", msg[2], thismsgsize);
}

}  // namespace veskclient
