// The four environment readers. Each reads one variable and never fails: anything unusable
// gives the default.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// The value exactly as set; unset or empty gives the default.
std::string env(const char* name, const std::string& fallback);
// Trimmed base-10 integer (optional sign) greater than 0, else the default.
std::int64_t envInt(const char* name, std::int64_t fallback);
// Trimmed float (decimal or exponent form) of at least 0, else the default.
double envFloat(const char* name, double fallback);
// "1"/"true"/"yes"/"on" and "0"/"false"/"no"/"off" (trimmed, any case), else the default.
bool envBool(const char* name, bool fallback);
// The ORVANE name wins when non-empty, else the VELORAN name, else the default.
std::string envEither(const char* primary, const char* secondary, const std::string& fallback);

}  // namespace orvane
