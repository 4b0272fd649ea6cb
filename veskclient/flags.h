#ifndef VESK_FLAGS_H
#define VESK_FLAGS_H

#include "devicetypes.h"

namespace veskclient {

// Process-wide flags, set once from the command line before any link or
// connection is opened, and only read from then on.

/// The local link in use.
extern DeviceTypes devicetype;

/// 1: detailed log output everywhere in the program.
extern int verbose;

}  // namespace veskclient

#endif
