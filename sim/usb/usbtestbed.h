#ifndef VESK_SIM_USBTESTBED_H
#define VESK_SIM_USBTESTBED_H

#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace vesksim {

/// A umockdev testbed that holds one empty USB bus. Programs started with
/// child_env() see the bus and whatever devices are plugged into it in
/// place of the machine's own, through the real libusb.
///
/// The devices are played in this process, on umockdev's worker thread; a
/// testbed and its devices must outlive every program that uses them.
class UsbTestbed {
 public:
  UsbTestbed();
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  /// False when the testbed could not be set up; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  UMockdevTestbed* get() const { return testbed_; }
  const std::string& root() const { return root_; }

  /// The environment for a program on this testbed: LD_PRELOAD (the
  /// umockdev preload, then any LD_PRELOAD of `extra`), UMOCKDEV_DIR, the
  /// rest of `extra`, and ASAN_OPTIONS that let a sanitized program start
  /// behind the preload.
  std::vector<std::string> child_env(const std::vector<std::string>& extra = {}) const;

  /// A fresh device number on bus 1, as a real host hands out on each plug.
  int next_devnum() { return ++last_devnum_; }

  /// The umockdev preload library found at build time.
  static const char* preload_library();

 private:
  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
  bool ok_ = false;
  std::string error_;
  int last_devnum_ = 1;  // 1 is the root hub
};

}  // namespace vesksim

#endif
