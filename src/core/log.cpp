#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace orvane {

void logLine(std::string_view message) {
  // The prefix changes once a second: each thread keeps its own, so that a line costs no call
  // into the time-zone code (which takes a process-wide lock) while the second is the same.
  thread_local std::time_t prefix_second = -1;
  thread_local char prefix[32];
  std::time_t now = std::time(nullptr);
  if (now != prefix_second) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    prefix_second = now;
  }
  std::string line = prefix;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line, straight to the descriptor: the kernel keeps whole lines of
  // concurrent writers apart, so no lock is shared by the threads that log.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace orvane
