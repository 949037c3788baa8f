/*
 * Splits a raw query string into decoded name and value pairs. forEachPair cuts and decodes one
 * pair at a time and hands it to a callback, whose return value decides whether the walk goes on.
 * parseQuery collects the pairs it gets, while queryValue stops at the first match.
 */
#include "core/query.h"

#include <optional>

namespace orvane {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the string, so "%4" at the end fails while "%41" gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Calls fn(name, value) for each well-formed pair.
template <class Fn>
void forEachPair(std::string_view raw, Fn&& fn) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The rest is cut off before the checks below, so a "continue" still moves on to the next
    // pair.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" separator is refused rather than guessed at: it splits differently in different
    // servers, which is how parameters get smuggled past a proxy.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splitting comes before decoding, so an escaped "%3D" or "%26" stays part of the name or
    // value.
    size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    if (!fn(*name, *value)) return;
  }
}

}  // namespace

QueryValues parseQuery(std::string_view raw) {
  QueryValues out;
  forEachPair(raw, [&](std::string& name, std::string& value) {
    out[std::move(name)].push_back(std::move(value));
    return true;
  });
  return out;
}

std::string queryValue(std::string_view raw, std::string_view name) {
  std::string found;
  forEachPair(raw, [&](std::string& n, std::string& value) {
    if (n != name) return true;
    found = std::move(value);
    return false;
  });
  return found;
}

}  // namespace orvane
