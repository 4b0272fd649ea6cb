#include "natsloop.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace veskhub {
namespace cluster {

namespace {

/// A descriptor on its way to the loop, closed if it never gets there.
struct Handover {
  explicit Handover(int f) : fd(f) {}
  ~Handover() {
    if (fd >= 0) ::close(fd);
  }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  int fd;
};

}  // namespace

std::shared_ptr<NatsLoop> NatsLoop::make(asio::io_context& io) {
  return std::shared_ptr<NatsLoop>(new NatsLoop(io));
}

NatsLoop::~NatsLoop() { drop(); }

natsStatus NatsLoop::install(natsOptions* opts) {
  return natsOptions_SetEventLoop(opts, this, on_attach, on_read, on_write, on_detach);
}

void NatsLoop::stop() {
  drop();
  nc_ = nullptr;
  stopped_ = true;
}

template <typename F>
void NatsLoop::on_loop(F f) {
  if (io_.get_executor().running_in_this_thread())
    f();
  else
    asio::post(io_, std::move(f));
}

natsStatus NatsLoop::on_attach(void** user, void* loop, natsConnection* nc, natsSock fd) {
  NatsLoop* self = static_cast<NatsLoop*>(loop);
  int mine = ::dup(fd);
  if (mine < 0) return NATS_SYS_ERROR;
  *user = self;
  self->on_loop([s = self->shared_from_this(), nc, h = std::make_shared<Handover>(mine)] {
    /// An attach posted from the client's thread (a reconnect) may still
    /// wait here when the loop destroys the connection: taken after that,
    /// the socket would stay open and its next read event would hand the
    /// destroyed connection to the client. The descriptor closes with `h`.
    if (!s->stopped_) s->adopt(nc, h->release());
  });
  return NATS_OK;
}

natsStatus NatsLoop::on_read(void* user, bool add) {
  NatsLoop* self = static_cast<NatsLoop*>(user);
  self->on_loop([s = self->shared_from_this(), add] {
    s->reading_ = add;
    if (add) s->wait_read();
  });
  return NATS_OK;
}

natsStatus NatsLoop::on_write(void* user, bool add) {
  NatsLoop* self = static_cast<NatsLoop*>(user);
  auto s = self->shared_from_this();
  if (!add) {
    self->on_loop([s] { s->writing_ = false; });
    return NATS_OK;
  }
  // Asked for while the loop publishes: the write waits for the end of
  // this turn, so that everything the turn publishes goes in one.
  asio::post(self->io_, [s] {
    s->writing_ = true;
    s->pump_write();
  });
  return NATS_OK;
}

natsStatus NatsLoop::on_detach(void* user) {
  NatsLoop* self = static_cast<NatsLoop*>(user);
  self->on_loop([s = self->shared_from_this()] {
    s->drop();
    s->nc_ = nullptr;
  });
  return NATS_OK;
}

void NatsLoop::adopt(natsConnection* nc, int fd) {
  drop();
  nc_ = nc;
  sock_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
  ++generation_;
  hangup_told_ = false;
  // An attached connection is read from at once (the client does not ask).
  reading_ = true;
  wait_read();
  if (writing_) pump_write();
}

void NatsLoop::drop() {
  if (!sock_) return;
  error_code ignored;
  sock_->close(ignored);
  sock_.reset();
  read_waiting_ = write_waiting_ = false;
}

bool NatsLoop::ready(short events) const {
  pollfd p{sock_->native_handle(), events, 0};
  return ::poll(&p, 1, 0) == 1 && p.revents != 0;
}

void NatsLoop::pump_read() {
  if (!reading_ || !nc_ || !sock_) return;
  natsConnection_ProcessReadEvent(nc_);
  wait_read();
}

void NatsLoop::wait_read() {
  if (!reading_ || !nc_ || !sock_) return;
  watch(asio::posix::stream_descriptor::wait_read, &NatsLoop::read_waiting_, &NatsLoop::pump_read,
        &NatsLoop::more_to_read);
}

bool NatsLoop::more_to_read() {
  // The client reads at most a buffer a call, so a burst takes several
  // turns, between which the bridges are served.
  int pending = 0;
  if (::ioctl(sock_->native_handle(), FIONREAD, &pending) == 0 && pending > 0) return true;
  if (hangup_told_ || !ready(POLLIN)) return false;
  hangup_told_ = true;  // the end of the stream: handed on once
  return true;
}

void NatsLoop::pump_write() {
  // The client takes a write of nothing for a lost server: a request that
  // came in after its buffer went out is left alone.
  if (!writing_ || !nc_ || !sock_ || natsConnection_Buffered(nc_) <= 0) return;
  natsConnection_ProcessWriteEvent(nc_);
  // All written: the client has taken its request back (on this thread,
  // so writing_ is already false). Else the socket is full for now.
  if (writing_)
    watch(asio::posix::stream_descriptor::wait_write, &NatsLoop::write_waiting_,
          &NatsLoop::pump_write, &NatsLoop::room_to_write);
}

bool NatsLoop::room_to_write() { return ready(POLLOUT); }

void NatsLoop::watch(asio::posix::stream_descriptor::wait_type what, bool NatsLoop::*waiting,
                     void (NatsLoop::*pump)(), bool (NatsLoop::*ready_now)()) {
  if (!(this->*waiting)) {
    this->*waiting = true;
    sock_->async_wait(
        what, [s = shared_from_this(), g = generation_, waiting, pump](const error_code& ec) {
          if (g != s->generation_) return;
          (*s).*waiting = false;
          if (!ec) ((*s).*pump)();
        });
  }
  // A wait sees only what happens from the moment it began: what came
  // before is taken on the next turn.
  if ((this->*ready_now)())
    asio::post(io_, [s = shared_from_this(), g = generation_, pump] {
      if (g == s->generation_) ((*s).*pump)();
    });
}

}  // namespace cluster
}  // namespace veskhub
