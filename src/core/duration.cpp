/*
 * Converts between nanosecond counts and text made of numbers with units. parseDuration adds up
 * number and unit pairs in unsigned arithmetic and applies the sign last; formatDuration goes the
 * other way, and formatMillis rounds before using it.
 */
#include "core/duration.h"

#include <cstdint>

namespace orvane {

namespace {

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Micro has two Unicode characters that look alike, the micro sign and the Greek letter mu; both
  // are accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(isDigit(s[0]) || s[0] == '.')) return std::nullopt;
    std::uint64_t whole = 0;
    size_t i = 0;
    bool any = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Leaves room for any next digit: whole * 10 + 9 still fits into kMax.
      if (whole > (kMax - 9) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      any = true;
    }
    std::uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        any = true;
        // Fraction digits after the eighteenth are read but ignored, which keeps frac and scale
        // within 64 bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // Accepts ".5s" and "1.s" but not a lone ".".
    if (!any) return std::nullopt;
    size_t u = i;
    while (u < s.size() && !(isDigit(s[u]) || s[u] == '.')) ++u;
    // The unit runs up to the next digit or dot, so "1h30m" is read as 1 "h" and then 30 "m". A
    // missing unit gives an empty string, which unitNanos rejects.
    auto unit = unitNanos(s.substr(i, u - i));
    if (!unit) return std::nullopt;
    if (whole > kMax / *unit) return std::nullopt;
    std::uint64_t v = whole * *unit;
    // For "1.5h", frac is 5 and scale 10: half of 3600 s is added to the whole hour, giving 5400
    // s.
    v += static_cast<std::uint64_t>(static_cast<long double>(frac) * *unit / scale);
    if (v > kMax || total > kMax - v) return std::nullopt;
    total += v;
    s.remove_prefix(u);
  }
  auto n = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -n : n);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool negative = v < 0;
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  auto fraction = [](std::uint64_t value, int precision, std::string& digits) {
    // Writes value/10^precision's fraction, dropping trailing zeros; returns the whole part.
    std::string frac;
    bool print = false;
    for (int i = 0; i < precision; ++i) {
      int digit = static_cast<int>(value % 10);
      // Digits come lowest first, so zeros are skipped until the first nonzero one: 1500 with
      // precision 3 gives ".5" and returns 1.
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) digits = "." + frac;
    return value;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string frac;
    std::string unit;
    std::uint64_t whole;
    if (u < 1000) {
      whole = u;
      unit = "ns";
    } else if (u < 1000000) {
      whole = fraction(u, 3, frac);
      unit = "\xC2\xB5s";
    } else {
      whole = fraction(u, 6, frac);
      unit = "ms";
    }
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    std::uint64_t secs = fraction(u, 9, frac);
    // Built from the right: 5400 s gives "0s", then "30m0s", then "1h30m0s". Minutes appear once
    // there are any, hours likewise.
    out = std::to_string(secs % 60) + frac + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string formatMillis(std::chrono::nanoseconds d) {
  // Ties go to the even millisecond: 0.5 ms becomes "0s" and 1.5 ms becomes "2ms".
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return formatDuration(ms);
}

}  // namespace orvane
