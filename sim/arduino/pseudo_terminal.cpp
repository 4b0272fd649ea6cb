/*
 * Opens a master and slave pair step by step in local descriptors, and hands them to the object
 * only once every required step has succeeded, so a failed open leaves the members as they were.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesksim {

bool PseudoTerminal::open(std::string* err) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) {
    *err = std::string("posix_openpt: ") + strerror(errno);
    return false;
  }
  // The slave cannot be opened until it has been unlocked, so this must come before the open by
  // name below.
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    *err = std::string("grantpt/unlockpt: ") + strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(master.get(), name, sizeof name) != 0) {
    *err = std::string("ptsname_r: ") + strerror(errno);
    return false;
  }
  UniqueFd keeper(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!keeper.valid()) {
    *err = std::string("open ") + name + ": " + strerror(errno);
    return false;
  }
  termios raw;
  if (tcgetattr(keeper.get(), &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(keeper.get(), TCSANOW, &raw);
  }
  // The current flags are read first because F_SETFL replaces the whole set, not just O_NONBLOCK.
  int flags = fcntl(master.get(), F_GETFL);
  if (flags < 0 || fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    *err = std::string("fcntl: ") + strerror(errno);
    return false;
  }
  master_ = std::move(master);
  keeper_ = std::move(keeper);
  slave_path_ = name;
  return true;
}

void PseudoTerminal::close() {
  master_.reset();
  keeper_.reset();
}

}  // namespace vesksim
