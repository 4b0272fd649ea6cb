#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include "net.h"

#include "http_server.h"
#include "hubcluster.h"
#include "log.h"
#include "options.h"
#include "server.h"
#include "statuslog.h"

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

  veskhub::AccessConfig access;
  if (!options.config.empty() && !veskhub::load_access_config(options.config, &access, &err)) {
    veskhub::log_error("veskhub: " + err);
    return 1;
  }

  asio::io_context io(1);
  veskhub::HubServer server(io, options.verbose, options.config);
  server.router().set_access(std::move(access));
  if (!server.listen(options.address, options.port, &err)) {
    veskhub::log_error("veskhub: " + err);
    return 2;
  }
  // Declared after the server, so that it leaves the router first, and
  // the library after it, so that it goes once no connection is left.
  std::optional<veskhub::cluster::NatsLibrary> nats_library;
  std::unique_ptr<veskhub::cluster::HubCluster> cluster;
  if (!options.nats.empty()) {
    nats_library.emplace();
    cluster = veskhub::cluster::HubCluster::join(io, server.router(), server,
                                                 {options.nats, options.node}, &err);
    if (!cluster) {
      veskhub::log_error("veskhub: cannot reach the NATS servers: " + err);
      return 2;
    }
  }
  veskhub::log_line("veskhub listening on " + server.listening_on());

  std::unique_ptr<veskhub::HttpServer> http;
  if (options.http) {
    http = std::make_unique<veskhub::HttpServer>(io, server.router(),
                                                 [&server] { return server.queued_bytes(); });
    if (!http->listen(options.http_address, options.http_port, &err)) {
      fprintf(stderr, "veskhub: status server: %s\n", err.c_str());
      return 2;
    }
    if (cluster) http->set_cluster([&cluster] { return cluster->status(); });
    veskhub::log_line("veskhub status page on http://" + http->listening_on() + "/");
  }
  std::unique_ptr<veskhub::StatusLog> status_log;
  if (options.status_interval > 0)
    status_log = std::make_unique<veskhub::StatusLog>(io, server.stats(), options.status_interval);

  server.start();
  if (http) http->start();
  if (status_log) status_log->start();
  io.run();
  return 0;
}
