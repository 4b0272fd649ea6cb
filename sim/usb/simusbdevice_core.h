#ifndef VESK_SIM_SIMUSBDEVICE_CORE_H
#define VESK_SIM_SIMUSBDEVICE_CORE_H

// The state behind a SimUsbDevice, shared by the test-facing side
// (simusbdevice.cpp) and umockdev's worker thread (usbdevfs_handler.cpp).

#include <umockdev.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "simusbdevice.h"

namespace vesksim {

/// A submitted URB, kept until the host reaps it.
struct Urb {
  UMockdevIoctlClient* client = nullptr;  // identity only
  UMockdevIoctlData* data = nullptr;      // the client's struct, referenced
  UMockdevIoctlData* buffer = nullptr;    // its data buffer, owned by `data`
  uint8_t endpoint = 0;
  int length = 0;
  Bytes out;               // an OUT transfer's data
  bool completed = false;  // ready to be reaped
};

/// One plugging-in of the device: its node and the descriptors opened on it.
struct Plug {
  int devnum = 0;
  std::string node;     // /dev/bus/usb/001/DDD
  std::string syspath;  // /sys/devices/...
  UMockdevIoctlBase* handler = nullptr;
  std::vector<gulong> signal_ids;
  bool present = false;
  std::list<Urb> urbs;
  std::set<UMockdevIoctlClient*> clients;
  // The last IN transfer each descriptor reaped, until its next submit:
  // what libusb may still throw away (see SimUsbDevice::host_drops).
  struct Reaped {
    gulong urb = 0;
    uint8_t endpoint = 0;
    Bytes data;
  };
  std::map<UMockdevIoctlClient*, Reaped> last_in;
};

struct SimUsbDevice::Core {
  UsbTestbed* testbed = nullptr;
  UsbDeviceInfo info;
  UsbDeviceModel* model = nullptr;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool detached = false;  // the SimUsbDevice is gone
  std::vector<std::shared_ptr<Plug>> plugs;
  std::shared_ptr<Plug> current;  // the plug that is in, if any

  std::map<uint8_t, std::deque<Bytes>> in_queue;
  std::map<uint8_t, std::deque<Bytes>> out_done;
  bool out_held = false;
  // interface number -> the descriptor that claimed it
  std::map<unsigned, UMockdevIoctlClient*> claimed;
  std::array<std::deque<int>, kUsbOpCount> faults;
  int unplug_at = -1;
  std::array<int, kUsbOpCount> counts{};
  std::vector<ControlSetup> controls;
  bool redeliver = true;
  int host_drops = 0;

  /// Under `mu`: the cable is pulled; pending transfers are lost.
  void pull_locked(Plug* plug);
  /// Under `mu`: a completed OUT transfer, handed to the queue; the model
  /// is told by the caller once the lock is dropped.
  void out_completed_locked(Urb* urb);
};

/// Connects a plug's handler to the worker-thread side.
void connect_usbdevfs_handler(const std::shared_ptr<SimUsbDevice::Core>& core,
                              const std::shared_ptr<Plug>& plug);

}  // namespace vesksim

#endif
