/*
 * Runs a group of nats-server processes on loopback ports and judges their state by polling their
 * HTTP monitoring pages. Construction makes the state directory, picks the ports and writes the
 * configs; start() then launches the processes and polls until all are ready. A member's proc
 * pointer is the one record of whether it runs: kill() clears it, restart() sets it again, and the
 * readiness checks count routes from it. Config and store paths depend only on the member's index,
 * so a restarted member finds its old state.
 */
#include "nats_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "scripted_hub.h"

#ifndef NATS_SERVER_BINARY
#define NATS_SERVER_BINARY "nats-server"
#endif

namespace vesktest {

// The request is HTTP/1.0, so the server closes the connection after its reply and end of stream
// marks the end of the body. timeout_ms bounds each wait for more data, not the whole call.
std::string http_get(int port, const std::string& path, int timeout_ms) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      pollfd p = {s, POLLIN, 0};
      while (poll(&p, 1, timeout_ms) > 0) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(s);
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

NatsCluster::NatsCluster(int members) : members_(members) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "vesk-nats-XXXXXX").string();
  // mkdtemp() fills in the X's in place, so tmpl then holds the real name. On failure dir_ stays
  // empty, which start() reports.
  if (!ec && mkdtemp(tmpl.data())) dir_ = tmpl;
  pick_ports();
}

void NatsCluster::pick_ports() {
  // Ports handed out by the kernel, one apart from another.
  std::set<int> taken;
  auto fresh = [&taken] {
    int p;
    // free_tcp_port() closes its socket before it returns, so the kernel may hand out the same
    // number twice; insert() then reports a duplicate and another port is drawn.
    do p = free_tcp_port();
    while (!taken.insert(p).second);
    return p;
  };
  for (Member& m : members_) {
    m.client = fresh();
    m.http = fresh();
    m.route = fresh();
  }
  // Configs come after all ports are drawn, because each one lists the route ports of the other
  // members.
  for (int i = 0; i < size(); ++i) write_config(i);
}

NatsCluster::~NatsCluster() {
  // The servers end before the directory goes, as they keep their JetStream stores in it.
  for (int i = 0; i < size(); ++i) kill(i);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void NatsCluster::write_config(int i) {
  Member& m = members_[i];
  std::string name = "n" + std::to_string(i + 1);
  m.config = dir_ + "/" + name + ".conf";
  std::ofstream f(m.config);
  f << "server_name: " << name << "\n"
    << "listen: 127.0.0.1:" << m.client << "\n"
    << "http: 127.0.0.1:" << m.http
    << "\n"
    // A hub node that vanishes without closing its socket is noticed
    // within seconds, not minutes.
    << "ping_interval: \"2s\"\nping_max: 2\n"
    << "jetstream { store_dir: \"" << dir_ << "/" << name
    << "\", max_memory_store: 64MB, max_file_store: 64MB }\n";
  // A single member gets no cluster block, and ready() asks it for neither routes nor a leader.
  // With three members, the first one lists the route ports of the second and third.
  if (size() > 1) {
    f << "cluster {\n  name: vesk-test\n  listen: 127.0.0.1:" << m.route << "\n  routes: [";
    bool first = true;
    for (int j = 0; j < size(); ++j) {
      if (j == i) continue;
      f << (first ? "" : ", ") << "nats-route://127.0.0.1:" << members_[j].route;
      first = false;
    }
    f << "]\n}\n";
  }
}

std::string NatsCluster::url(int i) const {
  return "nats://127.0.0.1:" + std::to_string(members_[i].client);
}

std::string NatsCluster::urls() const {
  std::string out;
  for (int i = 0; i < size(); ++i) out += (i ? "," : "") + url(i);
  return out;
}

std::string NatsCluster::monitor(int i, const std::string& path) const {
  return http_get(members_[i].http, path);
}

bool NatsCluster::ready(int i, std::string* why) const {
  std::string name = "n" + std::to_string(i + 1);
  if (monitor(i, "/healthz").find("\"ok\"") == std::string::npos)
    return *why = name + " is not healthy", false;
  // Only members with a process count: with one of three killed, each survivor must report 1
  // route.
  int others = 0;
  for (int j = 0; j < size(); ++j)
    if (j != i && running(j)) ++others;
  if (size() > 1) {
    std::string routes = monitor(i, "/routez");
    if (routes.find("\"num_routes\": " + std::to_string(others)) == std::string::npos)
      return *why = name + " has not got its " + std::to_string(others) + " routes", false;
    std::string js = monitor(i, "/jsz");
    if (js.find("\"leader\"") == std::string::npos)
      return *why = name + " sees no JetStream leader", false;
  }
  return true;
}

bool NatsCluster::wait_ready(const std::vector<int>& which, std::string* err,
                             int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool all = true;
    // Each failure overwrites *err, so after a timeout it names the last unready member of the
    // final round. It may also hold an old message when the result is true.
    for (int i : which)
      if (!ready(i, err)) all = false;
    if (all) return true;
    // The check follows a full round, so even a timeout of 0 asks every member once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool NatsCluster::start(std::string* err, int timeout_ms) {
  if (dir_.empty()) return *err = "no temporary directory", false;
  // A port picked as free can be taken by another test before a server
  // binds it: then the cluster starts again on other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // The old processes must go first, since pick_ports() replaces their port numbers and
      // rewrites their config files.
      for (int i = 0; i < size(); ++i) kill(i);
      pick_ports();
    }
    std::vector<int> all;
    for (int i = 0; i < size(); ++i) {
      members_[i].proc = std::make_unique<ChildProcess>(
          std::vector<std::string>{NATS_SERVER_BINARY, "-c", members_[i].config});
      all.push_back(i);
    }
    // Each attempt gets a third of the time: 15 s of the default 45 s.
    if (wait_ready(all, err, timeout_ms / 3)) return true;
  }
  return false;
}

void NatsCluster::kill(int i) {
  Member& m = members_[i];
  if (!m.proc) return;
  // SIGKILL also ends a member stopped by pause(). Waiting before the reset reaps the process, so
  // its ports are free when restart() launches the next one.
  m.proc->signal(SIGKILL);
  m.proc->wait(10000);
  m.proc.reset();
}

void NatsCluster::pause(int i) {
  // A paused member keeps its proc and still counts as running, but it answers no monitoring
  // request. Resume it before calling restart() on another member, which waits for all running
  // ones.
  if (members_[i].proc) members_[i].proc->signal(SIGSTOP);
}

void NatsCluster::resume(int i) {
  if (members_[i].proc) members_[i].proc->signal(SIGCONT);
}

bool NatsCluster::restart(int i, std::string* err, int timeout_ms) {
  kill(i);
  members_[i].proc = std::make_unique<ChildProcess>(
      std::vector<std::string>{NATS_SERVER_BINARY, "-c", members_[i].config});
  // The other running members are checked too, because their route counts must include the
  // returned one; members still down are left out.
  std::vector<int> up;
  for (int j = 0; j < size(); ++j)
    if (running(j)) up.push_back(j);
  return wait_ready(up, err, timeout_ms);
}

}  // namespace vesktest
