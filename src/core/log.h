// The process log: one line per event on standard error, prefixed with the local date and time
// ("2026/12/21 09:05:00 message"). Thread-safe: lines never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace orvane {

void logLine(std::string_view message);
// Logs the message and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace orvane
