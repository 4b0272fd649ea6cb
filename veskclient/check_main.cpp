// veskclient-check CONFIG [ARGUMENTS...]: whether a bridge's configured
// command line can start a bridge at all, for the service's ExecCondition.
// The bridge's own scanner judges the arguments and says, in its own words,
// what is wrong; this adds which file to mend. Exit status 0: the bridge may
// start; 1: it cannot, and the unit stays stopped instead of restarting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "log.h"
#include "options.h"
#include "unique_fd.h"

using namespace veskclient;

int main(int argc, char** argv) {
  setup_log_buffering();
  if (argc < 2) {
    logerr("usage: veskclient-check CONFIG [ARGUMENTS...]\n");
    return 2;
  }
  const char* config = argv[1];
  // The unit reads the file only if it is there, so that a bridge name
  // without its file is said here once, and not retried every 5 seconds.
  struct stat st;
  if (stat(config, &st) != 0) {
    logerr("Error: %s: %s; copy example.conf beside it to make it\n", config, strerror(errno));
    return 1;
  }
  std::vector<char*> args = {const_cast<char*>("veskclient")};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  // The usage text and the defaults' notes are for a terminal; the service
  // needs only the error lines.
  UniqueFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devnull.get() >= 0) dup2(devnull.get(), STDOUT_FILENO);
  Settings settings;
  int status = scan_options(static_cast<int>(args.size()) - 1, args.data(), &settings);
  if (status < 0) return 0;
  if (status == 0)
    logerr("Error: -h in VESK_ARGS of %s: the bridge would only print its usage\n", config);
  else
    logerr("Error: VESK_ARGS in %s cannot start a bridge; mend it, then start the unit again\n",
           config);
  return 1;
}
