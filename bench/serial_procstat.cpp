/*
 * Reads a process's CPU time and peak memory from its text files under /proc, afresh on each call;
 * a file that cannot be opened reads as empty text, which ends as -1.
 */
#include "serial_procstat.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace veskbench {

namespace {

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
  // Fields 14 and 15 of stat, after the command name in parentheses (which
  // may itself hold spaces and parentheses).
  std::string stat = proc_file(pid, "stat");
  // The last parenthesis ends the name even in "(a) b)". The scan then skips fields 3 to 13.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
             &utime, &stime) != 2)
    return -1;
  const long ticks = sysconf(_SC_CLK_TCK);
  // At 100 ticks a second, one tick is 10,000,000 ns.
  return static_cast<int64_t>((utime + stime) * (1000000000ULL / static_cast<unsigned long long>(ticks)));
}

int64_t peak_rss_kb(pid_t pid) {
  std::string status = proc_file(pid, "status");
  size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  long long kb = -1;
  sscanf(status.c_str() + at + 6, "%lld", &kb);
  return kb;
}

}  // namespace veskbench
