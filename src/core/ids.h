// Entity identifiers: prefix + "_" + Unix time in nanoseconds in base 36 (0-9a-z).
//
// The wall clock alone could hand out the same value twice (two calls in one nanosecond, or a
// clock stepping back), and an upsert would then overwrite the wrong record. The generator
// therefore keeps the last value handed out and never repeats or goes below it, across threads.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

class Clock;

std::string id(std::string_view prefix);
std::string id(std::string_view prefix, const Clock& clock);

// Base-36 digits of v without leading zeros ("0" for zero).
std::string base36(std::uint64_t v);

}  // namespace orvane
