#include "natslink.h"

#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
/// The client library (3.4) drops a message without freeing it when a
/// key-value watcher is stopped just as the message reaches it; later
/// releases of the library free it. Every message our own code is handed
/// is freed in NatsSubscription::on_message.
extern "C" const char* __lsan_default_suppressions() { return "leak:natsMsg_create\n"; }
#endif

namespace veskhub {
namespace cluster {

namespace {

/// A lost server is noticed at once when its socket closes; these bound
/// how long one that hangs without closing goes unnoticed.
constexpr int64_t PING_INTERVAL_MS = 2000;
constexpr int MAX_PINGS_OUT = 2;
constexpr int64_t RECONNECT_WAIT_MS = 100;
constexpr int64_t CONNECT_TIMEOUT_MS = 2000;

}  // namespace

std::string nats_error(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string out = natsStatus_GetText(s);
  if (text && *text && last == s) out += std::string(" (") + text + ")";
  return out;
}

std::unique_ptr<NatsConnection> NatsConnection::connect(asio::io_context& io,
                                                        const std::vector<std::string>& urls,
                                                        const std::string& name,
                                                        std::function<void(NatsEvent&)> on_event,
                                                        std::string* err) {
  // One delivery thread for every subscription: messages reach the loop
  // in the order the server sent them, whichever subject they came on (a
  // bridge's frame and broadcast keep their order across nodes), and a
  // node with many hubs does not run a thread per hub.
  // Set once, before the first connection: the pool is the library's,
  // shared by every connection of the process.
  static std::once_flag pool_sized;
  std::call_once(pool_sized, [] { nats_SetMessageDeliveryPoolSize(1); });
  std::unique_ptr<NatsConnection> c(new NatsConnection);
  c->loop_ = NatsLoop::make(io);
  c->events_ = std::make_unique<Events>();
  c->events_->inbox = LoopInbox<NatsEvent>::make(io, std::move(on_event));
  c->messages_ = LoopInbox<NatsDelivery>::make(io, [](NatsDelivery& d) {
    if (!d.sub->closed) d.sub->handler(d.msg);
  });
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  Events* ev = c->events_.get();
  natsStatus s = natsOptions_Create(&c->opts_);
  if (s == NATS_OK)
    s = natsOptions_SetServers(c->opts_, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(c->opts_, name.c_str());
  if (s == NATS_OK) s = natsOptions_SetNoEcho(c->opts_, true);
  // On the loop, a publish asks for the socket at once and is written
  // with whatever else the turn publishes; without it, a flusher thread
  // would hold each burst back for a millisecond.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(c->opts_, true);
  if (s == NATS_OK) s = c->loop_->install(c->opts_);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(c->opts_, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(c->opts_, CONNECT_TIMEOUT_MS);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(c->opts_, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(c->opts_, RECONNECT_WAIT_MS);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(c->opts_, PING_INTERVAL_MS);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(c->opts_, MAX_PINGS_OUT);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(c->opts_, on_disconnected, ev);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(c->opts_, on_reconnected, ev);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(c->opts_, on_closed, ev);
  if (s == NATS_OK) s = natsConnection_Connect(&c->nc_, c->opts_);
  if (s != NATS_OK) {
    *err = nats_error(s);
    c->nc_ = nullptr;
    return nullptr;
  }
  return c;
}

void NatsConnection::close() {
  if (!nc_) return;
  natsConnection_Close(nc_);
  // The closed callback is the client's last word on this connection;
  // after it, nothing holds `events_` any more.
  std::unique_lock<std::mutex> lock(events_->mu);
  events_->cv.wait(lock, [this] { return events_->closed; });
}

NatsConnection::~NatsConnection() {
  if (nc_) {
    close();
    natsConnection_Destroy(nc_);
  }
  loop_->stop();
  if (events_) events_->inbox->close();
  if (messages_) messages_->close();
  natsOptions_Destroy(opts_);
}

void NatsConnection::on_disconnected(natsConnection*, void* closure) {
  static_cast<Events*>(closure)->inbox->push({NatsEvent::Kind::Disconnected, ""});
}

void NatsConnection::on_reconnected(natsConnection* nc, void* closure) {
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  static_cast<Events*>(closure)->inbox->push({NatsEvent::Kind::Reconnected, url});
}

void NatsConnection::on_closed(natsConnection*, void* closure) {
  Events* ev = static_cast<Events*>(closure);
  ev->inbox->push({NatsEvent::Kind::Closed, ""});
  std::lock_guard<std::mutex> lock(ev->mu);
  ev->closed = true;
  ev->cv.notify_all();
}

bool NatsConnection::publish(const std::string& subject, const uint8_t* data, size_t size) {
  return natsConnection_Publish(nc_, subject.c_str(), data, static_cast<int>(size)) == NATS_OK;
}

size_t NatsConnection::unsent() {
  int n = natsConnection_Buffered(nc_);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

int NatsConnection::server_count() {
  char** servers = nullptr;
  int count = 0;
  if (natsConnection_GetServers(nc_, &servers, &count) != NATS_OK) return 1;
  for (int i = 0; i < count; ++i) free(servers[i]);
  free(servers);
  return count;
}

std::string NatsConnection::connected_url() {
  if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) return "";
  char url[512] = "";
  if (natsConnection_GetConnectedUrl(nc_, url, sizeof url) != NATS_OK) return "";
  return url;
}

std::unique_ptr<NatsSubscription> NatsConnection::subscribe(
    const std::string& subject, std::function<void(NatsMessage&)> handler, std::string* err) {
  std::unique_ptr<NatsSubscription> sub(new NatsSubscription);
  sub->state_ = std::make_shared<NatsSubscription::State>();
  NatsSubscription::State* st = sub->state_.get();
  st->handler = std::move(handler);
  st->inbox = messages_;
  natsStatus s =
      natsConnection_Subscribe(&sub->sub_, nc_, subject.c_str(), NatsSubscription::on_message, st);
  if (s == NATS_OK)
    s = natsSubscription_SetOnCompleteCB(sub->sub_, NatsSubscription::on_complete, st);
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub->sub_, -1, -1);
  if (s != NATS_OK) {
    *err = nats_error(s);
    if (sub->sub_) {
      natsSubscription_Unsubscribe(sub->sub_);
      natsSubscription_Destroy(sub->sub_);
    }
    // Nothing will complete: the subscription never became one, or was
    // closed with its connection before the callback was set.
    sub->sub_ = nullptr;
    sub->state_->complete = true;
    return nullptr;
  }
  return sub;
}

NatsSubscription::~NatsSubscription() {
  if (!sub_) return;
  natsSubscription_Unsubscribe(sub_);
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->complete; });
  }
  natsSubscription_Destroy(sub_);
  state_->closed = true;
}

int64_t NatsSubscription::dropped() {
  int64_t n = 0;
  natsSubscription_GetDropped(sub_, &n);
  return n;
}

void NatsSubscription::on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsMessage m;
  m.subject = natsMsg_GetSubject(msg);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  m.data.assign(data, data + natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  State* st = static_cast<State*>(closure);
  st->inbox->push({st->shared_from_this(), std::move(m)});
}

void NatsSubscription::on_complete(void* closure) {
  State* st = static_cast<State*>(closure);
  std::lock_guard<std::mutex> lock(st->mu);
  st->complete = true;
  st->cv.notify_all();
}

NatsLibrary::~NatsLibrary() {
  // Bounded: a library thread stuck on a dead server must not hold the exit.
  nats_CloseAndWait(2000);
}

}  // namespace cluster
}  // namespace veskhub
