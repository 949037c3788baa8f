// Durations in the text form of the configuration: "90s", "1h30m", "1.5h", "0".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Parses one or more decimal numbers (fraction allowed), each followed by "ns", "us", "µs",
// "ms", "s", "m" or "h"; an optional leading sign; "0" alone means zero. No trimming: a
// leading blank or a bare number is invalid (nullopt).
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Unit form: 2 minutes -> "2m0s", 1.5 s -> "1.5s", 12 ms -> "12ms", zero -> "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Rounds to whole milliseconds, then formats (the request log form).
std::string formatMillis(std::chrono::nanoseconds d);

}  // namespace orvane
