#ifndef VESK_BRIDGE_H
#define VESK_BRIDGE_H

#include "devicetypes.h"
#include "frameparser.h"
#include "hubconnection.h"
#include "locallink.h"
#include "reassembly.h"
#include "textqueue.h"

namespace veskclient {

// Process-wide state: the link in use and the detail flag, read everywhere.
extern DeviceTypes devicetype;
extern int verbose;

/// Closes the local device and the hub connection and ends the run with
/// status 255. The one way out of the run once it has started.
[[noreturn]] void cleanupall();

/// Names what cleanupall closes.
void registerforcleanup(HubConnection* hub, LocalLink* link);

/// Everything the main loop holds across passes.
class Bridge {
 public:
  Bridge(HubConnection* hub, LocalLink* link);

  /// Runs the loop; it ends only through cleanupall or a signal.
  [[noreturn]] void run();

  /// One pass of the six phases; true when it found something to do.
  bool pass();

 private:
  bool deliver();
  bool feedparser();
  void waitidle();
  void dumpdelivery(const HubMessage& msg);

  HubConnection* hub_;
  LocalLink* link_;
  PendingQueue sendbuf_;
  TextQueue receivebackbuf_;
  FrameParser parser_;
};

}  // namespace veskclient

#endif
