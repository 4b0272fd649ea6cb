#include "usbtestbed.h"

#include <cstdlib>

#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>

#include <cstring>

namespace vesksim {

namespace {

// The longest ioctl socket path umockdev makes under the root:
// "/ioctl/dev/bus/usb/001/002".
constexpr size_t kSocketSuffix = 32;

bool mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

UsbTestbed::UsbTestbed() {
  testbed_ = umockdev_testbed_new();
  if (!testbed_) {
    error_ = "umockdev_testbed_new failed";
    return;
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  if (root_.size() + kSocketSuffix >= sizeof(sockaddr_un{}.sun_path)) {
    error_ = "testbed path " + root_ + " is too long for its ioctl sockets; use a shorter TMPDIR";
    return;
  }
  // libusb takes the USB file system only when it holds a bus; an empty
  // bus also keeps the machine's own /dev/bus/usb out of sight.
  if (!mkdirs(root_ + "/dev/bus/usb/001")) {
    error_ = "cannot create the bus in " + root_ + ": " + strerror(errno);
    return;
  }
  ok_ = true;
}

UsbTestbed::~UsbTestbed() {
  if (testbed_) g_object_unref(testbed_);
}

std::vector<std::string> UsbTestbed::child_env(const std::vector<std::string>& extra) const {
  std::string preload = preload_library();
  std::vector<std::string> env;
  for (const auto& e : extra) {
    if (e.rfind("LD_PRELOAD=", 0) == 0)
      preload += ":" + e.substr(11);  // behind umockdev's, which must come first
    else
      env.push_back(e);
  }
  // A sanitized program refuses to start behind a preload unless told not
  // to check; the option means nothing to any other.
  const char* own = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (own && *own ? std::string(own) + ":" : "") +
                "verify_asan_link_order=0");
  env.insert(env.begin(), {"LD_PRELOAD=" + preload, "UMOCKDEV_DIR=" + root_});
  return env;
}

const char* UsbTestbed::preload_library() { return VESK_UMOCKDEV_PRELOAD; }

}  // namespace vesksim
