#include "bridge.h"

#include <poll.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace veskclient {

DeviceTypes devicetype = Arduino;
int verbose = 0;

namespace {
// What cleanupall closes.
HubConnection* activehub = nullptr;
LocalLink* activelink = nullptr;
}  // namespace

void registerforcleanup(HubConnection* hub, LocalLink* link) {
  activehub = hub;
  activelink = link;
}

void cleanupall() {
  if (activelink) activelink->close();
  if (activehub) activehub->close();
  fflush(stdout);
  exit(255);
}

Bridge::Bridge(HubConnection* hub, LocalLink* link)
    : hub_(hub), link_(link), parser_(hub, verbose != 0) {}

void Bridge::run() {
  for (;;) {
    if (!pass()) waitidle();
  }
}

bool Bridge::pass() {
  bool busy = false;
  link_->reconnect();
  busy |= hub_->receivefromserver(&sendbuf_);
  if (parser_.frameindex() == 0) busy |= deliver();
  busy |= link_->poll_inbound(&receivebackbuf_);
  link_->watchdog();
  busy |= feedparser();
  return busy;
}

bool Bridge::deliver() {
  bool delivered = false;
  while (!sendbuf_.empty()) {
    if (!link_->ready_to_deliver()) break;
    const HubMessage& msg = sendbuf_.front();
    bool done = link_->deliver(msg, &receivebackbuf_);
    if (verbose) dumpdelivery(msg);
    if (!done) continue;  // kept at the front; the link says when to go on
    sendbuf_.pop_front();
    delivered = true;
  }
  return delivered;
}

bool Bridge::feedparser() {
  bool fed = false;
  char c;
  while (receivebackbuf_.pop(&c) || link_->read_char(&c)) {
    parser_.feed(c);
    fed = true;
  }
  return fed;
}

void Bridge::waitidle() {
  int timeout = link_->idle_timeout_ms();
  if (timeout == 0) return;
  pollfd fds[2] = {{hub_->fd(), POLLIN, 0}, {link_->wait_fd(), POLLIN, 0}};
  nfds_t n = fds[1].fd >= 0 ? 2 : 1;
  if (poll(fds, n, timeout) > 0 && n == 2 && fds[1].revents) link_->wait_events(fds[1].revents);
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
