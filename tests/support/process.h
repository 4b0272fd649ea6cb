#ifndef VESK_TEST_PROCESS_H
#define VESK_TEST_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesktest {

/// The command that runs `binary` on this build's machine: under the
/// emulator named at configure time (armhf under qemu) or directly.
std::vector<std::string> command_for(const std::string& binary, std::vector<std::string> args);

/// For a child just forked from `parent` (its id, taken before fork()): the
/// kernel ends the child with SIGKILL when the thread that forked it ends,
/// so that a test binary that crashes or is killed leaves no server behind.
/// A parent already gone before the request took hold ends the child here.
/// Children are therefore started from threads that live as long as they
/// should (the test's main thread).
void die_with_parent(pid_t parent);

/// The test's own environment with `env` entries ("NAME=value") added or
/// put in place of those of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& env);

/// `command` with its standard error as a service's journal stream:
/// JOURNAL_STREAM names that stream's device and inode, as systemd sets it.
std::vector<std::string> with_stderr_as_journal(std::vector<std::string> command);

/// A program started by a test, with its standard output and standard error
/// collected as they come. Killed when the object goes, and with the test.
class ChildProcess {
 public:
  /// Starts argv[0] with `argv`; `env` entries ("NAME=value") are added to
  /// (or replace) the test's own environment.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Waits for the process to end; its exit status, 128 + signal number for
  /// a signal, or -1 when it is still running after timeout_ms.
  int wait(int timeout_ms);

  /// True once `text` has appeared on standard output (or standard error).
  bool wait_for_out(const std::string& text, int timeout_ms);
  bool wait_for_err(const std::string& text, int timeout_ms);

  std::string out();
  std::string err();

  void signal(int sig);

 private:
  bool wait_for(const std::string* stream, const std::string& text, int timeout_ms);
  void pump();

  pid_t pid_ = -1;
  int outfd_ = -1, errfd_ = -1;
  int status_ = -1;
  bool ended_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace vesktest

#endif
