/*
 * Picks and opens the local device named by the settings and returns it as a LocalLink that the
 * caller owns.
 */
#include "locallink.h"

#include <cstdlib>

#include "directlink.h"
#include "hidlink.h"
#include "log.h"
#include "seriallink.h"

namespace veskclient {

namespace {

std::unique_ptr<LocalLink> openseriallink(const Settings& settings) {
  UniqueFd hSerial = openserialport(settings.comport);
  if (!hSerial.valid()) {
    logerr("Could not open serial port; %s does not exist?\n", settings.comport);
    // A port that cannot be opened ends the process here, so no SerialLink is built on an invalid
    // descriptor.
    exit(0);
  }
  return std::make_unique<SerialLink>(std::move(hSerial), settings.comport, settings.verbose != 0);
}

}  // namespace

std::unique_ptr<LocalLink> openlocallink(const Settings& settings) {
  switch (settings.devicetype) {
    case USBHID: return openhidlink(settings);
    case DirectUSB: return opendirectlink(settings);
    case Arduino: break;
  }
  // Arduino and any value without a case of its own end up at the serial port.
  return openseriallink(settings);
}

}  // namespace veskclient
