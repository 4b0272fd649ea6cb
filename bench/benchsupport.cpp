/*
 * Gathers the measuring tools that the benches share. Process figures are parsed from text under
 * /proc, and a child is started with its output discarded so that its pid can be sampled. A Meter
 * turns a running count into rates: its owner calls tick() in a loop until it returns false, and
 * only then reads the results. The two hub helpers work without blocking on a descriptor they are
 * given, keeping unfinished bytes between calls.
 */
#include "benchsupport.h"

#include <unistd.h>

#include <cstdlib>

#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace veskbench {

namespace {

// A file that cannot be opened gives an empty string, which the parsers below turn into -1.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int64_t cpu_ns(pid_t pid) {
  long long on_cpu = 0;
  if (sscanf(proc_file(pid, "schedstat").c_str(), "%lld", &on_cpu) == 1 && on_cpu > 0)
    return on_cpu;
  return process_cpu_ns(pid);
}

int64_t process_cpu_ns(pid_t pid) {
  // Fields 14 and 15 of stat, after the command name in parentheses (which
  // may itself hold spaces and parentheses).
  std::string stat = proc_file(pid, "stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // Parsing starts at field 3, so the eleven starred conversions skip fields 3 to 13.
  if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
             &utime, &stime) != 2)
    return -1;
  const long ticks = sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, one tick is 10,000,000 ns, so 250 ticks give 2.5 s.
  return static_cast<int64_t>((utime + stime) *
                              (1000000000ULL / static_cast<unsigned long long>(ticks)));
}

namespace {

int64_t status_kb(pid_t pid, const std::string& key) {
  std::string status = proc_file(pid, "status");
  size_t at = status.find(key);
  if (at == std::string::npos) return -1;
  long long kb = -1;
  sscanf(status.c_str() + at + key.size(), "%lld", &kb);
  return kb;
}

}  // namespace

int64_t peak_rss_kb(pid_t pid) { return status_kb(pid, "VmHWM:"); }
int64_t rss_kb(pid_t pid) { return status_kb(pid, "VmRSS:"); }

QuietProcess::QuietProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, bool quiet_stderr) {
  std::vector<std::string> envs = vesktest::environment_with(env);
  // These pointers borrow from args and envs, which must stay unchanged until the exec.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  // A failed fork returns here too, leaving pid_ at -1, which the destructor and running() take as
  // no process.
  if (pid_ != 0) return;
  // A benchmark that is killed takes what it measures with it.
  vesktest::die_with_parent(parent);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  if (quiet_stderr) dup2(devnull, 2);
  if (devnull > 2) close(devnull);
  execvpe(argv[0], argv.data(), envp.data());
  // Reached only when the exec fails; _exit keeps the child from flushing stdio buffers copied
  // from the parent.
  _exit(127);
}

QuietProcess::~QuietProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool QuietProcess::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::vector<uint8_t> data_of(size_t n) {
  std::vector<uint8_t> data(n);
  // As 13 is odd, the bytes 7, 20, 33 and so on repeat only after 256.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + 7);
  return data;
}

Meter::Meter(pid_t pid, double seconds, double warmup, std::function<long long()> extra)
    : pid_(pid), seconds_(seconds), warmup_(warmup), extra_(std::move(extra)),
      start_(Clock::now()) {}

bool Meter::tick(long long count) {
  const Clock::time_point now = Clock::now();
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(now - t).count(); };
  // The first tick past the warm-up sets every baseline, so start-up work stays out of the
  // figures.
  if (!warm_ && since(start_) > warmup_) {
    warm_ = true;
    t0_ = now;
    n0_ = count;
    extra0_ = extra_ ? extra_() : 0;
    cpu0_ = cpu_ns(pid_);
  }
  if (!warm_ || since(t0_) < seconds_) return true;
  const double wall = since(t0_);
  const long long n = count - n0_;
  const double cpu_us = (cpu_ns(pid_) - cpu0_) / 1000.0;
  per_second_ = n / wall;
  cpu_us_each_ = n ? cpu_us / n : 0;
  // For example, 1,500,000 us of CPU over 3 s of wall time is 50 percent.
  cpu_percent_ = cpu_us / 1e4 / wall;
  extra_each_ = n && extra_ ? static_cast<double>(extra_() - extra0_) / n : 0;
  ok_ = n > 0;
  return false;
}

bool HubCounter::read(size_t size, long long* right, long long* wrong) {
  uint8_t buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n > 0) in_.insert(in_.end(), buf, buf + n);
  size_t at = 0;
  // A message is a two-byte length, low byte first, a type byte, then that many bytes: length 31
  // makes 34 in all. An incomplete one waits in in_ for the next call.
  while (in_.size() - at >= 3 && in_.size() - at >= 3u + (in_[at] | (in_[at + 1] << 8))) {
    const size_t whole = 3u + (in_[at] | (in_[at + 1] << 8));
    if (in_[at + 2] == 'f') (whole == size ? *right : *wrong)++;
    at += whole;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(at));
  return true;
}

void HubFeeder::pump() {
  // Only bytes already sent are dropped, so a message cut by a partial send continues before the
  // new block.
  if (out_.size() - pos_ < 64 * 1024) {
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(pos_));
    pos_ = 0;
    out_.insert(out_.end(), block_.begin(), block_.end());
  }
  ssize_t n = send(fd_, out_.data() + pos_, out_.size() - pos_, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) pos_ += static_cast<size_t>(n);
}

int listening_port(vesktest::ChildProcess& hub) {
  const std::string prefix = "listening on 127.0.0.1:";
  if (!hub.wait_for_err(prefix, 10000)) return 0;
  // The prefix can arrive before the rest of its line, so the port is parsed only once the newline
  // is there.
  for (int i = 0; i < 500; ++i) {
    std::string err = hub.err();
    size_t at = err.find(prefix) + prefix.size();
    size_t end = err.find('\n', at);
    if (end != std::string::npos) return atoi(err.substr(at, end - at).c_str());
    usleep(10000);
  }
  return 0;
}

}  // namespace veskbench
