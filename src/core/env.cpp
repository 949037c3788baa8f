/*
 * Every reader goes through one lookup that folds an unset variable into an empty string; the
 * numeric ones then accept a value only if the whole trimmed text parses and is in range.
 */
#include "core/env.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/strings.h"

namespace orvane {

namespace {
std::string raw(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string env(const char* name, const std::string& fallback) {
  std::string v = raw(name);
  return v.empty() ? fallback : v;
}

std::string envEither(const char* primary, const char* secondary, const std::string& fallback) {
  // Not trimmed, so a primary holding a single space still wins over the secondary.
  std::string v = raw(primary);
  if (!v.empty()) return v;
  return env(secondary, fallback);
}

std::int64_t envInt(const char* name, std::int64_t fallback) {
  std::string v(trimSpace(raw(name)));
  if (v.empty()) return fallback;
  std::string_view digits = v;
  // from_chars rejects a leading plus, so "+5" is parsed as "5".
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // "30s" parses as 30 but stops at the s, so it gives the fallback; overflow arrives through ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || out <= 0) return fallback;
  return out;
}

double envFloat(const char* name, double fallback) {
  std::string v(trimSpace(raw(name)));
  if (v.empty()) return fallback;
  std::string_view s = v;
  if (s.front() == '+') s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // NaN needs its own test because NaN < 0 is false.
  if (ec != std::errc() || end != s.data() + s.size() || std::isnan(out) || out < 0)
    return fallback;
  return out;
}

bool envBool(const char* name, bool fallback) {
  std::string v = asciiLower(trimSpace(raw(name)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

}  // namespace orvane
