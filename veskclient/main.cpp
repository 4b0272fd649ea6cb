#include "bridge.h"
#include "log.h"
#include "options.h"

using namespace veskclient;

int main(int argc, char** argv) {
  setup_log_buffering();
  Settings settings;
  int status = scan_options(argc, argv, &settings);
  if (status >= 0) return status;
  devicetype = settings.devicetype;
  verbose = settings.verbose;

  HubConnection hub(verbose != 0);
  registerforcleanup(&hub, nullptr);
  std::unique_ptr<LocalLink> link = openlocallink(settings);
  registerforcleanup(&hub, link.get());

  hub.connecttoserver(settings.server_hostname, settings.server_port, settings.hubname,
                      settings.localname);
  Bridge bridge(&hub, link.get());
  bridge.run();
}
