#ifndef VESK_SIM_OPEN_WATCH_H
#define VESK_SIM_OPEN_WATCH_H

#include <string>

#include "unique_fd.h"

namespace vesksim {

/// Tells when a program opens a file, here the serial port a simulator
/// offers: a bridge flushes what waits on the port when it opens it, so the
/// simulator speaks only once a bridge is there, and again after each new
/// open. inotify sees every open of the path, the simulator's own included,
/// so the watch starts after those.
class OpenWatch {
 public:
  bool start(const std::string& path, std::string* err);

  /// How many times the file has been opened since the last call; never
  /// blocks.
  int opens();

 private:
  UniqueFd fd_;
};

}  // namespace vesksim

#endif
