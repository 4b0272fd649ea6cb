// A parent for the test of children left behind: starts a child through
// the test support code, says so, and waits to be killed.
//   vesk-test-parent process   a `sleep` as a ChildProcess
//   vesk-test-parent nats      a one-member NATS cluster

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "nats_cluster.h"
#include "process.h"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  std::unique_ptr<vesktest::ChildProcess> child;
  std::unique_ptr<vesktest::NatsCluster> cluster;
  if (what == "process") {
    child = std::make_unique<vesktest::ChildProcess>(std::vector<std::string>{"sleep", "600"});
  } else if (what == "nats") {
    cluster = std::make_unique<vesktest::NatsCluster>(1);
    std::string err;
    if (!cluster->start(&err)) {
      fprintf(stderr, "vesk-test-parent: %s\n", err.c_str());
      return 1;
    }
  } else {
    fprintf(stderr, "usage: vesk-test-parent process|nats\n");
    return 2;
  }
  printf("started\n");
  fflush(stdout);
  for (;;) pause();
}
