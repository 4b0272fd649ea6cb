/*
 * Holds the defaults: the Arduino link and terse logging.
 */
#include "flags.h"

namespace veskclient {

DeviceTypes devicetype = Arduino;
int verbose = 0;

}  // namespace veskclient
