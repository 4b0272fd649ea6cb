// Children of a test die with it: a test binary that crashes or is killed
// (a ctest timeout) leaves no NATS server or hub behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

/// Field `n` (3: the state, 4: the parent) of /proc/PID/stat, after the
/// command name, which may hold spaces; empty when there is no such process.
std::string stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= n; ++i)
    if (!(rest >> field)) return "";
  return field;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (stat_field(pid, 4) == std::to_string(parent)) out.push_back(pid);
  }
  return out;
}

/// Gone, or a zombie that nobody has reaped yet.
bool gone(pid_t pid) {
  std::string state = stat_field(pid, 3);
  return state.empty() || state == "Z" || state == "X";
}

class ChildrenOfAKilledTest : public testing::TestWithParam<const char*> {};

TEST_P(ChildrenOfAKilledTest, EndWithIt) {
  // What the killed parent cannot clean up goes into a directory of the
  // test's own.
  char tmpl[] = "/tmp/vesk-orphans-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  vesktest::ChildProcess parent(vesktest::command_for(VESK_TEST_PARENT, {GetParam()}),
                                {"TMPDIR=" + dir});
  ASSERT_TRUE(parent.wait_for_out("started", 60000)) << parent.err();
  std::vector<pid_t> children = children_of(parent.pid());
  ASSERT_FALSE(children.empty());

  parent.signal(SIGKILL);
  EXPECT_EQ(parent.wait(10000), 128 + SIGKILL);
  for (pid_t child : children) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone(child) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone(child)) << "child " << child << " of " << GetParam() << " outlived it";
    if (!gone(child)) kill(child, SIGKILL);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Support, ChildrenOfAKilledTest, testing::Values("process", "nats"));

}  // namespace
