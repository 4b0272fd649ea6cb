#include "bridge.h"
#include "flags.h"
#include "log.h"
#include "openlink.h"
#include "options.h"

using namespace veskclient;

/// Every way the run ends is here or in Bridge::run, and every owner of a
/// descriptor or a handle closes it as main returns.
int main(int argc, char** argv) {
  setup_log_buffering();
  // Standard output is written as main returns, whichever way it does.
  struct FlushAtExit {
    ~FlushAtExit() { logflush(); }
  } flush_at_exit;
  Settings settings;
  int status = scan_options(argc, argv, &settings);
  if (status >= 0) return status;
  devicetype = settings.devicetype;
  verbose = settings.verbose;

  HubConnection hub;
  OpenedLink opened = openlocallink(settings);
  if (opened.outcome == OpenedLink::not_there) return 0;
  if (opened.outcome == OpenedLink::failed) return cleanupall(opened.link.get(), &hub);
  LocalLink* link = opened.link.get();

  if (hub.connecttoserver(settings.server_hostname, settings.server_port, settings.hubname,
                          settings.localname) != Result::ok)
    return cleanupall(link, &hub);
  Bridge bridge(&hub, link);
  return bridge.run();
}
