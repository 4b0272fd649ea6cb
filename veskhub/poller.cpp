/*
 * Collects readiness through an epoll instance whose own descriptor is handed to Asio. open has to
 * succeed before descriptors are added or events fetched. The key given at registration comes back
 * in each event that ready returns.
 */
#include "poller.h"

#include <cerrno>
#include <cstring>

namespace veskhub {

bool Poller::open(std::string* err) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    *err = std::string("cannot create an epoll instance: ") + strerror(errno);
    return false;
  }
  error_code ec;
  descriptor_.assign(fd, ec);
  // descriptor_ owns fd only once assign succeeds, so a failure closes it here.
  if (ec) {
    ::close(fd);
    *err = "cannot watch the epoll instance: " + ec.message();
    return false;
  }
  return true;
}

bool Poller::add(int fd, uint64_t key) {
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = key;
  return epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::watch_writable(int fd, uint64_t key, bool on) {
  epoll_event ev = {};
  // EPOLL_CTL_MOD replaces the whole registration, so input interest and key are set again.
  ev.events = EPOLLIN | EPOLLRDHUP;
  if (on) ev.events |= EPOLLOUT;
  ev.data.u64 = key;
  // Fails only for a descriptor that is not registered, which the server
  // never asks about.
  epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_MOD, fd, &ev);
}

int Poller::ready(epoll_event* events, int max) {
  for (;;) {
    int n = epoll_wait(descriptor_.native_handle(), events, max, 0);
    if (n >= 0) return n;
    if (errno != EINTR) return 0;
  }
}

void Poller::close() {
  error_code ec;
  descriptor_.close(ec);
}

}  // namespace veskhub
