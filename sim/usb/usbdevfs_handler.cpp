// The kernel's side of usbdevfs, as libusb 0.1 uses it, answered on
// umockdev's worker thread. Every handler answers at once or, for a reap
// with nothing done yet, after a short delay (see kReapDelayMs).

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "simusbdevice_core.h"

namespace vesksim {

namespace {

using Core = SimUsbDevice::Core;

/// libusb 0.1 polls for a finished URB and select()s between polls for a
/// millisecond; on umockdev's node, a regular file, that select returns at
/// once. Holding back a "nothing yet" for this long keeps the polling
/// program from spinning, and a transfer that finishes meanwhile is
/// answered at once.
constexpr guint kReapDelayMs = 1;

struct HandlerData {
  std::shared_ptr<Core> core;
  std::shared_ptr<Plug> plug;
};

struct ReapRetry {
  std::shared_ptr<Core> core;
  std::shared_ptr<Plug> plug;
  UMockdevIoctlClient* client;  // referenced
};

void complete(UMockdevIoctlClient* client, long result, int err) {
  umockdev_ioctl_client_complete(client, result, err);
}

/// Resolves the client pointer at `offset` of `data` to `len` bytes; a new
/// reference, or null for a null pointer or a failed read.
UMockdevIoctlData* resolve(UMockdevIoctlData* data, size_t offset, size_t len) {
  GError* err = nullptr;
  UMockdevIoctlData* r = umockdev_ioctl_data_resolve(data, offset, len, &err);
  if (err) {
    g_error_free(err);
    return nullptr;
  }
  return r;
}

void remove_node(Core& core, const Plug& plug) {
  unlink((core.testbed->root() + plug.node).c_str());
}

/// Counts the request and lets it through, or answers it with the failure
/// that is due: an unplugged device, a pull at this request, an injected
/// error. False when it has been answered.
bool gate(Core& core, Plug& plug, UsbOp op, UMockdevIoctlClient* client) {
  int err = 0;
  bool pulled = false;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    int k = static_cast<int>(op);
    core.counts[k]++;
    if (core.detached || !plug.present) {
      err = ENODEV;
    } else if (core.unplug_at == k) {
      core.unplug_at = -1;
      core.pull_locked(&plug);
      pulled = true;
      err = ENODEV;
    } else if (!core.faults[k].empty()) {
      err = core.faults[k].front();
      core.faults[k].pop_front();
    }
    core.changed.notify_all();
  }
  if (pulled) remove_node(core, plug);
  if (!err) return true;
  complete(client, -1, err);
  return false;
}

bool uint_argument(UMockdevIoctlData* arg, unsigned* value) {
  UMockdevIoctlData* d = resolve(arg, 0, sizeof(unsigned int));
  if (!d) return false;
  memcpy(value, d->data, sizeof *value);
  g_object_unref(d);
  return true;
}

void connectinfo(Core& core, Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (!gate(core, plug, UsbOp::ConnectInfo, client)) return;
  UMockdevIoctlData* d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
  if (!d) return complete(client, -1, EFAULT);
  usbdevfs_connectinfo info = {};
  info.devnum = static_cast<unsigned>(plug.devnum);
  memcpy(d->data, &info, sizeof info);
  g_object_unref(d);
  complete(client, 0, 0);
}

void setconfiguration(Core& core, Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (!gate(core, plug, UsbOp::SetConfiguration, client)) return;
  unsigned value;
  if (!uint_argument(arg, &value)) return complete(client, -1, EFAULT);
  complete(client, value == core.info.configuration_value ? 0 : -1,
           value == core.info.configuration_value ? 0 : EINVAL);
}

void claim(Core& core, Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg,
           bool release) {
  if (!gate(core, plug, release ? UsbOp::ReleaseInterface : UsbOp::ClaimInterface, client)) return;
  unsigned number;
  if (!uint_argument(arg, &number)) return complete(client, -1, EFAULT);
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    auto it = core.claimed.find(number);
    if (!core.info.has_interface(number)) {
      err = EINVAL;
    } else if (release) {
      if (it == core.claimed.end() || it->second != client)
        err = EINVAL;
      else
        core.claimed.erase(it);
    } else if (it != core.claimed.end() && it->second != client) {
      err = EBUSY;
    } else {
      core.claimed[number] = client;
    }
    core.changed.notify_all();
  }
  complete(client, err ? -1 : 0, err);
}

int standard_descriptor(const UsbDeviceInfo& info, const ControlSetup& s, Bytes* reply) {
  switch (s.value >> 8) {
    case 1: *reply = device_descriptor(info); break;
    case 2: *reply = configuration_descriptor(info); break;
    case 3: *reply = string_descriptor(info, s.value & 0xFF); break;
    default: reply->clear();
  }
  return reply->empty() ? EPIPE : 0;
}

void log_control(Core& core, const ControlSetup& s) {
  std::lock_guard<std::mutex> lock(core.mu);
  core.controls.push_back(s);
}

/// The device's answer to a control transfer: the standard requests that
/// every device answers from its descriptors, the rest from the model. 0,
/// or the errno of the failure (EPIPE: a stall). `data` holds s.length
/// bytes: what an OUT transfer sends, where an IN transfer's answer goes;
/// *in_length is how many the answer filled.
int answer_control(Core& core, const ControlSetup& s, uint8_t* data, size_t* in_length) {
  Bytes out, reply;
  int err;
  *in_length = 0;
  if (s.request_type == 0x80 && s.request == 6) {
    err = standard_descriptor(core.info, s, &reply);
  } else if (s.request_type == 0x80 && s.request == 8) {  // GET_CONFIGURATION
    reply = {core.info.configuration_value};
    err = 0;
  } else if (s.request_type == 0x81 && s.request == 10) {  // GET_INTERFACE
    err = core.info.has_interface(s.index) ? 0 : EPIPE;
    reply = {0};
  } else {
    if (!s.in() && s.length) out.assign(data, data + s.length);
    err = core.model ? core.model->control(s, out, &reply) : EPIPE;
  }
  if (!err && s.in()) {
    *in_length = std::min<size_t>(reply.size(), s.length);
    if (*in_length) memcpy(data, reply.data(), *in_length);
  }
  return err;
}

void control(Core& core, Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* cd = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
  if (!cd) return complete(client, -1, EFAULT);
  usbdevfs_ctrltransfer c;
  memcpy(&c, cd->data, sizeof c);
  ControlSetup s;
  s.request_type = c.bRequestType;
  s.request = c.bRequest;
  s.value = c.wValue;
  s.index = c.wIndex;
  s.length = c.wLength;
  log_control(core, s);
  if (!gate(core, plug, UsbOp::Control, client)) return g_object_unref(cd);

  UMockdevIoctlData* buf =
      s.length ? resolve(cd, offsetof(usbdevfs_ctrltransfer, data), s.length) : nullptr;
  if (s.length && !buf) {
    g_object_unref(cd);
    return complete(client, -1, EFAULT);
  }
  size_t n = 0;
  int err = answer_control(core, s, buf ? buf->data : nullptr, &n);
  long result = err ? -1 : (s.in() ? static_cast<long>(n) : s.length);
  if (buf) g_object_unref(buf);
  g_object_unref(cd);
  complete(client, result, err);
}

/// A control transfer sent as a URB (libusb-1.0 does so): the buffer holds
/// the 8-byte setup packet and then the data. The URB completes at once,
/// with the answer or a stall, as USBDEVFS_CONTROL would.
void control_urb(Core& core, Urb* urb) {
  usbdevfs_urb* u = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
  if (urb->length < 8 || !urb->buffer) {
    u->status = -EPIPE;
    u->actual_length = 0;
    return;
  }
  uint8_t* b = urb->buffer->data;
  ControlSetup s;
  s.request_type = b[0];
  s.request = b[1];
  s.value = static_cast<uint16_t>(b[2] | (b[3] << 8));
  s.index = static_cast<uint16_t>(b[4] | (b[5] << 8));
  s.length = static_cast<uint16_t>(b[6] | (b[7] << 8));
  log_control(core, s);
  if (s.length > urb->length - 8) {
    u->status = -EOVERFLOW;
    u->actual_length = 0;
    return;
  }
  size_t n = 0;
  int err = answer_control(core, s, b + 8, &n);
  u->status = err ? -err : 0;
  u->actual_length = err ? 0 : (s.in() ? static_cast<int>(n) : s.length);
}

void set_result(Urb* u, int status, int actual) {
  usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(u->data->data);
  urb->status = status;
  urb->actual_length = actual;
}

void submit(Core& core, Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* ud = resolve(arg, 0, sizeof(usbdevfs_urb));
  if (!ud) return complete(client, -1, EFAULT);
  usbdevfs_urb u;
  memcpy(&u, ud->data, sizeof u);
  const bool is_control = u.type == USBDEVFS_URB_TYPE_CONTROL;
  const bool in = !is_control && (u.endpoint & 0x80) != 0;
  UsbOp op = is_control ? UsbOp::Control : in ? UsbOp::SubmitIn : UsbOp::SubmitOut;
  if (!gate(core, plug, op, client)) return g_object_unref(ud);
  const bool endpoint_ok =
      is_control ? (u.endpoint & 0x7F) == 0
                 : (u.type == USBDEVFS_URB_TYPE_BULK || u.type == USBDEVFS_URB_TYPE_INTERRUPT) &&
                       core.info.has_endpoint(u.endpoint);
  if (!endpoint_ok || u.buffer_length < 0) {
    g_object_unref(ud);
    return complete(client, -1, EINVAL);
  }
  Urb urb;
  urb.client = client;
  urb.data = ud;
  urb.endpoint = u.endpoint;
  urb.length = u.buffer_length;
  if (u.buffer_length > 0) {
    urb.buffer = resolve(ud, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u.buffer_length));
    if (!urb.buffer) {
      g_object_unref(ud);
      return complete(client, -1, EFAULT);
    }
    g_object_unref(urb.buffer);  // `ud` keeps it
    if (!in && !is_control) urb.out.assign(urb.buffer->data, urb.buffer->data + u.buffer_length);
  }
  if (is_control) {
    // Answered outside the lock: the model takes its own.
    control_urb(core, &urb);
    std::lock_guard<std::mutex> lock(core.mu);
    if (!plug.present) {
      g_object_unref(ud);
      return complete(client, -1, ENODEV);
    }
    urb.completed = true;
    plug.urbs.push_back(std::move(urb));
    core.changed.notify_all();
    return complete(client, 0, 0);
  }

  bool tell_model = false;
  Bytes out;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    if (!plug.present) {
      g_object_unref(ud);
      return complete(client, -1, ENODEV);
    }
    if (in) plug.last_in.erase(client);
    plug.urbs.push_back(std::move(urb));
    Urb& queued = plug.urbs.back();
    if (!in && !core.out_held) {
      set_result(&queued, 0, queued.length);
      core.out_completed_locked(&queued);
      tell_model = core.model != nullptr;
      out = queued.out;
    }
    core.changed.notify_all();
  }
  if (tell_model) core.model->transfer_out(u.endpoint, out);
  complete(client, 0, 0);
}

/// Hands the client its oldest finished URB; false when none is finished.
bool try_reap(Core& core, Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* done = nullptr;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    for (auto it = plug.urbs.begin(); it != plug.urbs.end(); ++it) {
      if (it->client != client) continue;
      if (!it->completed && (it->endpoint & 0x80)) {
        auto q = core.in_queue.find(it->endpoint);
        if (q == core.in_queue.end() || q->second.empty()) continue;
        Bytes data = std::move(q->second.front());
        q->second.pop_front();
        size_t n = std::min<size_t>(data.size(), static_cast<size_t>(it->length));
        int status = 0;
        if (data.size() > n) {
          // The endpoint sends the transfer in packets of its size: a read
          // of whole packets takes as many as fit and leaves the rest for
          // the next read; a read that ends within a packet overflows, and
          // that packet and the rest are lost.
          size_t packet = core.info.max_packet(it->endpoint);
          if (packet && static_cast<size_t>(it->length) % packet == 0) {
            q->second.push_front(Bytes(data.begin() + static_cast<long>(n), data.end()));
            data.resize(n);
          } else {
            status = -EOVERFLOW;
          }
        }
        if (n) memcpy(it->buffer->data, data.data(), n);
        set_result(&*it, status, static_cast<int>(n));
        it->completed = true;
        plug.last_in[client] = {it->data->client_addr, it->endpoint, std::move(data)};
      }
      if (!it->completed) continue;
      done = it->data;
      plug.urbs.erase(it);
      core.changed.notify_all();
      break;
    }
  }
  if (!done) return false;
  UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
  if (!slot) {
    g_object_unref(done);
    complete(client, -1, EFAULT);
    return true;
  }
  umockdev_ioctl_data_set_ptr(slot, 0, done);
  g_object_unref(slot);
  g_object_unref(done);
  complete(client, 0, 0);
  return true;
}

gboolean reap_retry(gpointer p) {
  auto* r = static_cast<ReapRetry*>(p);
  if (!umockdev_ioctl_client_get_connected(r->client)) return G_SOURCE_REMOVE;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(r->client);
  if (try_reap(*r->core, *r->plug, r->client, arg)) return G_SOURCE_REMOVE;
  bool present;
  {
    std::lock_guard<std::mutex> lock(r->core->mu);
    present = r->plug->present && !r->core->detached;
  }
  complete(r->client, -1, present ? EAGAIN : ENODEV);
  return G_SOURCE_REMOVE;
}

void free_retry(gpointer p) {
  auto* r = static_cast<ReapRetry*>(p);
  g_object_unref(r->client);
  delete r;
}

void reap(const HandlerData& h, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (!gate(*h.core, *h.plug, UsbOp::Reap, client)) return;
  if (try_reap(*h.core, *h.plug, client, arg)) return;
  GSource* source = g_timeout_source_new(kReapDelayMs);
  auto* retry = new ReapRetry{h.core, h.plug, client};
  g_object_ref(client);
  g_source_set_callback(source, reap_retry, retry, free_retry);
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

void discard(Core& core, Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (!gate(core, plug, UsbOp::Discard, client)) return;
  // For this _IO request the argument is the URB's address itself.
  gulong addr = 0;
  memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    for (Urb& u : plug.urbs) {
      if (u.client != client || u.completed || u.data->client_addr != addr) continue;
      set_result(&u, -ENOENT, 0);
      u.completed = true;
      found = true;
      break;
    }
    auto last = plug.last_in.find(client);
    if (!found && last != plug.last_in.end() && last->second.urb == addr) {
      // The host threw away what it had just reaped (see host_drops).
      core.host_drops++;
      if (core.redeliver)
        core.in_queue[last->second.endpoint].push_front(std::move(last->second.data));
      plug.last_in.erase(last);
    }
    core.changed.notify_all();
  }
  complete(client, found ? 0 : -1, found ? 0 : EINVAL);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer p) {
  const auto& h = *static_cast<HandlerData*>(p);
  Core& core = *h.core;
  Plug& plug = *h.plug;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_CONNECTINFO: connectinfo(core, plug, client, arg); break;
    case USBDEVFS_SETCONFIGURATION: setconfiguration(core, plug, client, arg); break;
    case USBDEVFS_CLAIMINTERFACE: claim(core, plug, client, arg, false); break;
    case USBDEVFS_RELEASEINTERFACE: claim(core, plug, client, arg, true); break;
    case USBDEVFS_CONTROL: control(core, plug, client, arg); break;
    case USBDEVFS_SUBMITURB: submit(core, plug, client, arg); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap(h, client, arg); break;
    case USBDEVFS_DISCARDURB: discard(core, plug, client, arg); break;
    case USBDEVFS_IOCTL:
      // The hub-port query: this device is no hub.
      if (gate(core, plug, UsbOp::Other, client)) complete(client, -1, ENOSYS);
      break;
    default:
      if (gate(core, plug, UsbOp::Other, client)) complete(client, -1, ENOTTY);
  }
  return TRUE;
}

void forget_client(const HandlerData& h, UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(h.core->mu);
  if (!h.plug->clients.erase(client)) return;
  h.plug->last_in.erase(client);
  // A closed descriptor gives up its claims and its transfers.
  for (auto it = h.core->claimed.begin(); it != h.core->claimed.end();)
    it = it->second == client ? h.core->claimed.erase(it) : std::next(it);
  for (auto it = h.plug->urbs.begin(); it != h.plug->urbs.end();) {
    if (it->client != client) {
      ++it;
      continue;
    }
    g_object_unref(it->data);
    it = h.plug->urbs.erase(it);
  }
  h.core->changed.notify_all();
}

struct ClientWatch {
  HandlerData handler;
  UMockdevIoctlClient* client;
};

// umockdev lets go of a client object when its descriptor is closed.
void on_client_gone(gpointer p, GObject*) {
  auto* w = static_cast<ClientWatch*>(p);
  forget_client(w->handler, w->client);
  delete w;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer p) {
  const auto& h = *static_cast<HandlerData*>(p);
  {
    std::lock_guard<std::mutex> lock(h.core->mu);
    h.plug->clients.insert(client);
    h.core->counts[static_cast<int>(UsbOp::Open)]++;
    h.core->changed.notify_all();
  }
  g_object_weak_ref(G_OBJECT(client), on_client_gone,
                    new ClientWatch{HandlerData{h.core, h.plug}, client});
}

void free_handler_data(gpointer p, GClosure*) { delete static_cast<HandlerData*>(p); }

}  // namespace

void connect_usbdevfs_handler(const std::shared_ptr<Core>& core,
                              const std::shared_ptr<Plug>& plug) {
  const std::pair<const char*, GCallback> signals[] = {
      {"handle-ioctl", G_CALLBACK(on_ioctl)},
      {"client-connected", G_CALLBACK(on_connected)},
  };
  for (const auto& s : signals)
    plug->signal_ids.push_back(g_signal_connect_data(plug->handler, s.first, s.second,
                                                     new HandlerData{core, plug}, free_handler_data,
                                                     GConnectFlags(0)));
}

}  // namespace vesksim
