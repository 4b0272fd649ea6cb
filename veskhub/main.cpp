#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include "net.h"

#include "log.h"
#include "options.h"
#include "server.h"

namespace {

// Each bridge holds a descriptor for as long as it is joined; the usual
// soft limit of 1024 would cap the hub far below what it can serve.
void raise_descriptor_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  veskhub::setup_log_buffering();
  veskhub::HubOptions options;
  std::string err;
  switch (veskhub::parse_options(argc, argv, &options, &err)) {
    case veskhub::OptionsResult::Help: fputs(veskhub::usage_text().c_str(), stdout); return 0;
    case veskhub::OptionsResult::Version: fputs(veskhub::version_text().c_str(), stdout); return 0;
    case veskhub::OptionsResult::Error:
      veskhub::log_error("veskhub: " + err);
      veskhub::log_text(veskhub::usage_text());
      return 1;
    case veskhub::OptionsResult::Run: break;
  }

  // A bridge that vanishes mid-write must cost a failed write, not the hub.
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  asio::io_context io(1);
  veskhub::HubServer server(io, options.verbose);
  if (!server.listen(options.address, options.port, &err)) {
    veskhub::log_error("veskhub: " + err);
    return 2;
  }
  veskhub::log_line("veskhub listening on " + server.listening_on());
  server.start();
  io.run();
  return 0;
}
