#ifndef VESK_OPTIONS_H
#define VESK_OPTIONS_H

#include "devicetypes.h"

namespace veskclient {

/// The run's settings. The text settings point into argv: nothing is
/// copied or converted.
struct Settings {
  const char* hubname = nullptr;
  const char* localname = nullptr;
  const char* server_hostname = nullptr;
  const char* server_port = nullptr;
  const char* comport = nullptr;
  DeviceTypes devicetype = Arduino;
  int persist = 1;
  int verbose = 0;
};

/// The join message carries both names behind a one-byte length.
constexpr int MAX_NAMES_LENGTH = 253;

/// Scans the command line into `settings`, fills in the defaults and checks
/// the required settings. Returns -1 when the run goes on, otherwise the
/// exit status of a run that ends here (usage, option error, missing or
/// unusable setting).
int scan_options(int argc, char** argv, Settings* settings);

void print_usage();

}  // namespace veskclient

#endif
