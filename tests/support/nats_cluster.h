#ifndef VESK_TEST_NATS_CLUSTER_H
#define VESK_TEST_NATS_CLUSTER_H

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace vesktest {

/// A NATS cluster for a test: `members` real nats-server processes on free
/// ports of 127.0.0.1, each with a config file written here that routes it
/// to the others, JetStream on, state in a temporary directory (under
/// TMPDIR when it is set). Servers
/// are stopped by their process ids when the object goes.
class NatsCluster {
 public:
  explicit NatsCluster(int members = 3);
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  /// Starts every member and waits until each is healthy, has a route to
  /// every other one and JetStream has a leader; tries up to three sets of
  /// ports in timeout_ms. False, with what was missing in *err, otherwise.
  bool start(std::string* err, int timeout_ms = 45000);

  int size() const { return static_cast<int>(members_.size()); }
  /// "nats://127.0.0.1:PORT" of member i.
  std::string url(int i) const;
  /// Every member's URL, comma-separated.
  std::string urls() const;
  int client_port(int i) const { return members_[i].client; }

  /// Ends member i at once (SIGKILL), as a machine that goes down.
  void kill(int i);
  /// Stops member i where it is (SIGSTOP) and lets it go on (SIGCONT): what
  /// reaches it meanwhile waits in its sockets, as on a machine that stalls.
  void pause(int i);
  void resume(int i);
  /// Starts member i again with the same ports and state; true once it is
  /// healthy and routed to every running member. A member that comes back
  /// to a cluster that had lost its majority waits for a new JetStream
  /// leader, which a loaded machine has taken over 30 s to elect.
  bool restart(int i, std::string* err, int timeout_ms = 120000);
  bool running(int i) const { return members_[i].proc != nullptr; }

  /// The body of GET `path` on member i's monitoring port; empty on failure.
  std::string monitor(int i, const std::string& path) const;

 private:
  struct Member {
    int client = 0, http = 0, route = 0;
    std::string config;
    std::unique_ptr<ChildProcess> proc;
  };
  void pick_ports();
  void write_config(int i);
  bool ready(int i, std::string* why) const;
  bool wait_ready(const std::vector<int>& which, std::string* err, int timeout_ms) const;

  std::string dir_;
  std::vector<Member> members_;
};

/// The body of an HTTP GET of `path` on 127.0.0.1:`port`; empty on failure.
std::string http_get(int port, const std::string& path, int timeout_ms = 2000);

}  // namespace vesktest

#endif
