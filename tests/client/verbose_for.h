#ifndef VESK_TEST_VERBOSE_FOR_H
#define VESK_TEST_VERBOSE_FOR_H

#include "flags.h"

namespace vesktest {

/// Sets the bridge's process-wide -v flag for as long as it lives.
struct VerboseFor {
  explicit VerboseFor(bool on) { veskclient::verbose = on; }
  ~VerboseFor() { veskclient::verbose = 0; }
  VerboseFor(const VerboseFor&) = delete;
  VerboseFor& operator=(const VerboseFor&) = delete;
};

}  // namespace vesktest

#endif
