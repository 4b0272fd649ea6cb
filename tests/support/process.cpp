/*
 * Starts a child process with its output on two pipes and collects that output on a reader thread.
 * The constructor forks and starts pump(), which appends to out_ and err_ and sets eof_ under mu_,
 * waking waiters through cv_. wait() reaps the child once and remembers its status. ended_ and
 * status_ are not guarded by mu_, so wait() and signal() belong on one thread.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vesktest {

std::vector<std::string> command_for(const std::string& binary, std::vector<std::string> args) {
  std::vector<std::string> cmd;
#ifdef VESK_EMULATOR
  if (std::strlen(VESK_EMULATOR)) cmd.push_back(VESK_EMULATOR);
#endif
  cmd.push_back(binary);
  for (auto& a : args) cmd.push_back(std::move(a));
  return cmd;
}

void die_with_parent(pid_t parent) {
  // _exit() skips the exit handlers and stream buffers that the child copied from the test.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
}

std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& add : env)
      if (entry.substr(0, entry.find('=')) == add.substr(0, add.find('='))) replaced = true;
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  return envs;
}

std::vector<std::string> with_stderr_as_journal(std::vector<std::string> command) {
  // The word after the script becomes $0, so "$@" is exactly the given command. exec keeps the
  // process id, so signals reach the command itself; a failing stat ends with status 99.
  std::vector<std::string> cmd = {
      "/bin/sh", "-c",
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) || exit 99; export JOURNAL_STREAM; "
      "exec \"$@\"",
      "journal"};
  for (auto& a : command) cmd.push_back(std::move(a));
  return cmd;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int outp[2], errp[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // end of file. The copies dup2() makes on 1 and 2 do not carry the flag.
  if (pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) throw std::runtime_error("pipe");

  // Everything that allocates is done before fork(): in the child, another thread's heap lock
  // could stay held for good. The pointer arrays refer to strings in argv and envs, which must
  // stay unchanged until exec.
  std::vector<std::string> envs = environment_with(env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    die_with_parent(parent);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Its own process group keeps a terminal's Ctrl-C for the test from reaching the child
    // directly.
    setpgid(0, 0);
    // Nothing else the test holds goes with the child: a server that
    // outlives its test must not keep a pipe, a log or a lock open.
    close_range(3, ~0U, 0);
    // This returns only on failure, so a missing program shows up as exit status 127 from wait(),
    // not as an exception here.
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // With the parent's write ends left open, pump() would never see end of file.
  close(outp[1]);
  close(errp[1]);
  outfd_ = outp[0];
  errfd_ = errp[0];
  reader_ = std::thread([this] { pump(); });
}

ChildProcess::~ChildProcess() {
  if (!ended_ && wait(0) < 0) {
    kill(pid_, SIGKILL);
    wait(10000);
  }
  // The reader still polls these descriptors, so they are closed only after it has finished.
  if (reader_.joinable()) reader_.join();
  close(outfd_);
  close(errfd_);
}

void ChildProcess::pump() {
  pollfd fds[2] = {{outfd_, POLLIN, 0}, {errfd_, POLLIN, 0}};
  int open = 2;
  while (open) {
    if (poll(fds, 2, -1) < 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      char buf[4096];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        // poll() ignores a negative descriptor, so a finished stream is left out while the other
        // is still read.
        p.fd = -1;
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      (p.fd == outfd_ ? out_ : err_).append(buf, n);
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

int ChildProcess::wait(int timeout_ms) {
  if (ended_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the reader take the last output before anyone looks at it.
      std::unique_lock<std::mutex> lock(mu_);
      // The wait is bounded because a grandchild may still hold a pipe open after the child has
      // ended.
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return eof_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(2000);
  }
}

bool ChildProcess::wait_for(const std::string* stream, const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The whole text collected so far is searched, so output that came before the call counts. End
  // of file stops the wait early, and the second search tells a match from that or a timeout.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return stream->find(text) != std::string::npos || eof_;
  }) && stream->find(text) != std::string::npos;
}

bool ChildProcess::wait_for_out(const std::string& text, int timeout_ms) {
  return wait_for(&out_, text, timeout_ms);
}

bool ChildProcess::wait_for_err(const std::string& text, int timeout_ms) {
  return wait_for(&err_, text, timeout_ms);
}

std::string ChildProcess::out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void ChildProcess::signal(int sig) {
  // Once reaped, the process id may belong to another process, so nothing is sent.
  if (!ended_) kill(pid_, sig);
}

}  // namespace vesktest
