#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane {

namespace {
std::mutex log_mu;
}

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
  std::lock_guard lock(log_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace orvane
