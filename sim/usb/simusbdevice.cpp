/*
 * Plays a USB device on a umockdev testbed and lets a test steer it. plug() describes the device
 * in a umockdev record and attaches an ioctl handler for its node; unplug() and the destructor
 * undo this. Transfers, faults and counts live in a Core shared with umockdev's worker thread, so
 * the methods that touch them lock its mutex, and changed wakes a waiting wait_out(). hold_out()
 * calls the model only after dropping that lock, which leaves the model free to call back into the
 * device.
 */
#include "simusbdevice.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "simusbdevice_core.h"

namespace vesksim {

namespace {

std::string threedigits(int n) {
  char buf[16];
  snprintf(buf, sizeof buf, "%03d", n);
  return buf;
}

/// The umockdev record of the device: the node's content is what libusb
/// 0.1 reads from usbdevfs, the device descriptor and the configuration;
/// the sysfs attributes are the ones that libusb-1.0 (descriptors, speed,
/// bConfigurationValue) and lsusb read, as the kernel writes them: each
/// text ends with a line break (the "\\n" that umockdev turns into one).
std::string device_record(const UsbDeviceInfo& info, const Plug& plug) {
  Bytes node = device_descriptor(info);
  Bytes config = configuration_descriptor(info);
  node.insert(node.end(), config.begin(), config.end());
  char ids[512];
  snprintf(ids, sizeof ids,
           "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n"
           "A: bDeviceClass=%02x\\n\nA: bDeviceSubClass=%02x\\n\nA: bDeviceProtocol=%02x\\n\n"
           "A: bMaxPacketSize0=%u\\n\nA: bConfigurationValue=%u\\n\nA: bNumConfigurations=1\\n\n"
           "A: bNumInterfaces=%2zu\\n\nA: version=%2x.%02x\\n\n",
           info.vendor, info.product, info.bcd_device, info.device_class, info.device_subclass,
           info.device_protocol, info.max_packet0, info.configuration_value, info.interfaces.size(),
           info.bcd_usb >> 8, info.bcd_usb & 0xFF);
  std::string strings;
  if (!info.manufacturer.empty()) strings += "A: manufacturer=" + info.manufacturer + "\\n\n";
  if (!info.product_name.empty()) strings += "A: product=" + info.product_name + "\\n\n";
  if (!info.serial.empty()) strings += "A: serial=" + info.serial + "\\n\n";
  std::string dev = threedigits(plug.devnum);
  // substr(4) drops the leading "/sys", so "/sys/devices/..." is written as "/devices/...".
  return "P: " + plug.syspath.substr(4) + "\n" + "N: bus/usb/001/" + dev + "=" + hexstring(node) +
         "\n" + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + "E: BUSNUM=001\nE: DEVNUM=" + dev +
         "\n" + "E: DEVNAME=" + plug.node + "\n" + ids + strings +
         "A: busnum=1\\n\nA: devnum=" + std::to_string(plug.devnum) + "\\n\n" +
         "A: devpath=" + std::to_string(plug.devnum) + "\\n\nA: speed=" + info.speed + "\\n\n" +
         "H: descriptors=" + hexstring(node) + "\n";
}

}  // namespace

// The present check turns a second pull into a no-op, so each URB's data is unreferenced once.
// Entries in clients stay, since those descriptors may still be open. Resetting current does not
// free the plug, which plugs holds as well.
void SimUsbDevice::Core::pull_locked(Plug* plug) {
  if (!plug || !plug->present) return;
  plug->present = false;
  for (Urb& u : plug->urbs) g_object_unref(u.data);
  plug->urbs.clear();
  plug->last_in.clear();
  claimed.clear();
  if (current.get() == plug) current.reset();
  changed.notify_all();
}

void SimUsbDevice::Core::out_completed_locked(Urb* urb) {
  urb->completed = true;
  // Copied, not moved: the URB stays in its plug's list and hold_out() reads its data again after
  // this call.
  out_done[urb->endpoint].push_back(urb->out);
  changed.notify_all();
}

SimUsbDevice::SimUsbDevice(UsbTestbed* testbed, UsbDeviceInfo info, UsbDeviceModel* model)
    : core_(std::make_shared<Core>()) {
  core_->testbed = testbed;
  core_->info = std::move(info);
  core_->model = model;
}

SimUsbDevice::~SimUsbDevice() {
  unplug();
  // A program that has just ended leaves its descriptors for umockdev's
  // worker thread to close; tearing down before that makes it complain.
  wait_until([this] { return open_handles() == 0; }, 2000);
  std::vector<std::shared_ptr<Plug>> plugs;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->detached = true;
    // unplug() leaves handlers attached, so every plug that succeeded is released here, from a
    // copy of the list so that mu is not held meanwhile.
    plugs = core_->plugs;
  }
  for (auto& p : plugs) {
    for (gulong id : p->signal_ids) g_signal_handler_disconnect(p->handler, id);
    umockdev_testbed_detach_ioctl(core_->testbed->get(), p->node.c_str(), nullptr);
    g_object_unref(p->handler);
  }
}

const UsbDeviceInfo& SimUsbDevice::info() const { return core_->info; }

// Returns true without change when the device is already in. Each success adds a new Plug: device
// number 7 gives the node /dev/bus/usb/001/007 and a syspath ending in 1-7.
bool SimUsbDevice::plug(std::string* error) {
  auto plug = std::make_shared<Plug>();
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->current) return true;
  }
  plug->devnum = core_->testbed->next_devnum();
  plug->node = "/dev/bus/usb/001/" + threedigits(plug->devnum);
  plug->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(plug->devnum);
  plug->handler = umockdev_ioctl_base_new();
  connect_usbdevfs_handler(core_, plug);

  // The handler goes first, so that the node is never there without it.
  GError* err = nullptr;
  bool ok = umockdev_testbed_attach_ioctl(core_->testbed->get(), plug->node.c_str(), plug->handler,
                                          &err) &&
            umockdev_testbed_add_from_string(core_->testbed->get(),
                                             device_record(core_->info, *plug).c_str(), &err);
  if (!ok) {
    if (error) *error = err ? err->message : "umockdev refused the device";
    if (err) g_error_free(err);
    for (gulong id : plug->signal_ids) g_signal_handler_disconnect(plug->handler, id);
    g_object_unref(plug->handler);
    return false;
  }
  std::lock_guard<std::mutex> lock(core_->mu);
  plug->present = true;
  core_->plugs.push_back(plug);
  core_->current = plug;
  core_->changed.notify_all();
  return true;
}

// The shared_ptr keeps the plug valid while mu is free around the unlink and umockdev calls. With
// nothing plugged in it returns at once.
void SimUsbDevice::unplug() {
  std::shared_ptr<Plug> plug;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    plug = core_->current;
  }
  if (!plug) return;
  // The node goes first, so that no scan finds a device that is gone.
  unlink((core_->testbed->root() + plug->node).c_str());
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->pull_locked(plug.get());
  }
  umockdev_testbed_remove_device(core_->testbed->get(), plug->syspath.c_str());
}

bool SimUsbDevice::plugged() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->current != nullptr;
}

std::string SimUsbDevice::node() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->current ? core_->current->node : std::string();
}

void SimUsbDevice::queue_in(uint8_t endpoint, Bytes data) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Not tied to a plug: pull_locked() leaves this queue alone, so data can be queued before
  // plug().
  core_->in_queue[endpoint].push_back(std::move(data));
  core_->changed.notify_all();
}

size_t SimUsbDevice::in_queued(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto it = core_->in_queue.find(endpoint);
  return it == core_->in_queue.end() ? 0 : it->second.size();
}

// The wait releases mu while it sleeps, yet q stays valid because inserting into a std::map moves
// no elements. A transfer already queued returns at once; on time-out *data is untouched.
bool SimUsbDevice::wait_out(uint8_t endpoint, Bytes* data, int timeout_ms) {
  std::unique_lock<std::mutex> lock(core_->mu);
  auto& q = core_->out_done[endpoint];
  if (!core_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return !q.empty(); }))
    return false;
  *data = std::move(q.front());
  q.pop_front();
  return true;
}

std::vector<Bytes> SimUsbDevice::take_out(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto& q = core_->out_done[endpoint];
  std::vector<Bytes> all(std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
  // Moving leaves emptied elements behind, so the clear is what takes them off the queue.
  q.clear();
  return all;
}

// Holding just sets the flag. Releasing completes each pending OUT URB: endpoint 0x02 has bit 0x80
// clear and qualifies, 0x81 is IN and is skipped. released keeps copies because a URB may be
// reaped once the lock drops, and the model must be called without it.
void SimUsbDevice::hold_out(bool hold) {
  std::vector<std::pair<uint8_t, Bytes>> released;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->out_held = hold;
    if (hold) return;
    for (auto& p : core_->plugs)
      for (Urb& u : p->urbs)
        if (!(u.endpoint & 0x80) && !u.completed) {
          core_->out_completed_locked(&u);
          released.emplace_back(u.endpoint, u.out);
        }
  }
  if (core_->model)
    for (auto& r : released) core_->model->transfer_out(r.first, r.second);
}

// Pulled plugs add nothing, as pull_locked() empties their URB lists.
int SimUsbDevice::out_in_flight() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  int n = 0;
  for (auto& p : core_->plugs)
    for (const Urb& u : p->urbs) n += !(u.endpoint & 0x80) && !u.completed;
  return n;
}

int SimUsbDevice::in_in_flight() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  int n = 0;
  for (auto& p : core_->plugs)
    for (const Urb& u : p->urbs) n += (u.endpoint & 0x80) && !u.completed;
  return n;
}

// Errors queue up per kind: fail_next(op, EIO, 2) and then fail_next(op, EPIPE) leave EIO, EIO,
// EPIPE.
void SimUsbDevice::fail_next(UsbOp op, int err, int times) {
  std::lock_guard<std::mutex> lock(core_->mu);
  for (int i = 0; i < times; ++i) core_->faults[static_cast<int>(op)].push_back(err);
}

void SimUsbDevice::unplug_at(UsbOp op) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // There is one slot for all kinds, so a second call replaces a kind still waiting.
  core_->unplug_at = static_cast<int>(op);
}

int SimUsbDevice::open_handles() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  int n = 0;
  // Pulled plugs count too, since a program may keep its descriptor open after the unplug; the
  // destructor waits for this to reach 0.
  for (auto& p : core_->plugs) n += static_cast<int>(p->clients.size());
  return n;
}

int SimUsbDevice::claims() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return static_cast<int>(core_->claimed.size());
}

int SimUsbDevice::count(UsbOp op) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->counts[static_cast<int>(op)];
}

std::vector<ControlSetup> SimUsbDevice::control_log() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->controls;
}

void SimUsbDevice::redeliver_host_drops(bool on) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->redeliver = on;
}

int SimUsbDevice::host_drops() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->host_drops;
}

// Takes no lock itself, so pred may call methods that lock mu, as the destructor's does. pred is
// tested before the deadline, so a timeout of 0 still checks once.
bool SimUsbDevice::wait_until(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vesksim
