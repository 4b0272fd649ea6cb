/*
 * Opens the one local link that the device type selects and pairs it with an outcome for start-up.
 * openlocallink hands the settings to one of three openers, and each writes its own messages, so
 * the caller has only the outcome to act on. The results open and failed carry a link, while
 * not_there leaves the pointer null.
 */
#include "openlink.h"

#include "clock.h"
#include "directlink.h"
#include "hidlink.h"
#include "log.h"
#include "seriallink.h"

namespace veskclient {

namespace {

OpenedLink openseriallink(const Settings& settings) {
  OpenedLink opened;
  SerialOpenError error;
  std::unique_ptr<SerialPort> hSerial = openserialport(settings.comport, &error);
  if (!hSerial) {
    if (error == SerialOpenError::not_a_terminal)
      logerr("Error: %s is not a serial port\n", settings.comport);
    else
      logerr("Could not open serial port; %s does not exist?\n", settings.comport);
    opened.outcome = OpenedLink::not_there;
    return opened;
  }
  opened.outcome = OpenedLink::open;
  opened.link = std::make_unique<SerialLink>(std::move(hSerial), settings.comport);
  return opened;
}

OpenedLink openhidlink(const Settings& settings) {
  OpenedLink opened;
  if (settings.comport) logwarn("Warning: -c command-line option ignored for USBHID Bridge\n");
  const char* vendorname = nullptr;
  const char* productname = nullptr;
  // Both names start null and are printed only after the handle has tested valid.
  HidDeviceHandle devhid = openDevice(vendorname, productname);
  if (!devhid) {
    logerr("USB HID device not plugged in or not detected.\n");
    opened.outcome = OpenedLink::not_there;
    return opened;
  }
  logout("USB HID device '%s' by '%s' found and connected!\n", productname, vendorname);
  opened.outcome = OpenedLink::open;
  opened.link = std::make_unique<HidLink>(libusb_hid_reports(std::move(devhid)), system_clock());
  return opened;
}

OpenedLink opendirectlink(const Settings& settings) {
  OpenedLink opened;
  if (settings.comport) logwarn("Warning: -c command-line option ignored for Direct USB\n");
  if (settings.persist && settings.verbose)
    logout("Info: Attempting to find calculator.  Press CTRL-C to abort.\n");
  auto link = std::make_unique<DirectLink>(libusb_calculator(), settings.persist, system_clock());
  int r = link->startup_open();
  // Must come before the test of r: the failed return has to carry the link too, and the local
  // `link` is null from here on.
  opened.link = std::move(link);
  if (r < 0) {
    // A result of -2 logs two lines, this one and the general one; other negative results log only
    // the general one.
    if (r == -2) logerr("Calculator found but could not be opened, check permissions.\n");
    logerr("Failed to open Direct USB connection to calculator.\n");
    opened.outcome = OpenedLink::failed;
    return opened;
  }
  lognote("Direct USB connection created successfully.\n");
  opened.outcome = OpenedLink::open;
  return opened;
}

}  // namespace

OpenedLink openlocallink(const Settings& settings) {
  switch (settings.devicetype) {
    case USBHID: return openhidlink(settings);
    case DirectUSB: return opendirectlink(settings);
    case Arduino: break;
  }
  // Arduino breaks out of the switch to here, as would a value outside the three cases, so there
  // is a return on every path.
  return openseriallink(settings);
}

}  // namespace veskclient
