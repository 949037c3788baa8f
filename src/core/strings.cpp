/*
 * Handles text as UTF-8 code points, with decodeRune as the base for most of the helpers. They
 * walk a string by adding the length it reports, which is at least 1, so the loops end on broken
 * input too. An invalid byte shows as U+FFFD with length 1, whereas a real U+FFFD in the text has
 * length 3; isValidUTF8 and quote rely on that difference. appendRune is the way back from code
 * points to bytes.
 */
#include "core/strings.h"

#include <fmt/format.h>

namespace orvane {

bool isSpaceRune(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The caller must make sure that i < s.size(), as the first byte is read unchecked. The length
// stays 1 on each failure path, so decoding resumes at the very next byte.
char32_t decodeRune(std::string_view s, size_t i, size_t* length) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places on, or -1 when the string ends or the byte is
  // no continuation byte.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  *length = 1;
  if (b0 < 0x80) return b0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Example: C3
  // A4 gives (3 << 6) | 0x24 = 0xE4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    *length = 2;
    return ((b0 & 0x1F) << 6) | c1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    char32_t c = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses overlong forms such as E0 80 80, and the surrogates, which UTF-8 does not allow.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    *length = 3;
    return c;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    char32_t c = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // 0xF0 can still start an overlong form and 0xF4 can pass the Unicode maximum, so the value
    // itself is checked.
    if (c < 0x10000 || c > 0x10FFFF) return 0xFFFD;
    *length = 4;
    return c;
  }
  return 0xFFFD;
}

// The value range picks one to four bytes: U+20AC needs three and becomes E2 82 AC.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<char32_t> toRunes(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out.push_back(decodeRune(s, i, &n));
    i += n;
  }
  return out;
}

std::string fromRunes(const std::vector<char32_t>& runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t c : runes) appendRune(out, c);
  return out;
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = 1;
    decodeRune(s, i, &n);
    i += n;
  }
  return count;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = decodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

// Each undecodable byte gets its own U+FFFD: a cut-off E2 82 becomes two of them, six bytes in
// place of two.
std::string validUTF8(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    appendRune(out, decodeRune(s, i, &n));
    i += n;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 1;
    char32_t c = decodeRune(s, start, &n);
    if (!isSpaceRune(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = 1;
    char32_t c = decodeRune(s, k, &n);
    // The code point must end exactly at end. In "x" followed by a stray A0 byte, k steps back to
    // "x", whose length 1 falls short of end, so trimming stops and the stray byte is kept.
    if (k + n != end || !isSpaceRune(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // UTF-8 bytes of other letters are 0x80 or above and stay untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals and has no small form.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // Pairs here start at an even number, so setting the low bit turns 0x100 into 0x101 and leaves
  // 0x101 alone.
  if (c >= 0x100 && c <= 0x137) return c | 1;
  // Here the pairs start at an odd number instead: 0x139 becomes 0x13A.
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x1E9E) return 0xDF;  // capital sharp s
  // 0x3A2 is an unassigned gap in the Greek capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// The result can differ in length from the input: "ẞ" shrinks from three bytes to two, and an
// invalid byte grows to the three of U+FFFD. Offsets into one string therefore don't fit the
// other.
std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    size_t n = 1;
    char32_t c = decodeRune(s, i, &n);
    appendRune(out, lowerRune(c));
    i += n;
  }
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // start is the beginning of the open piece, or npos between pieces.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = 1;
    char32_t c = decodeRune(s, i, &n);
    if (isSpaceRune(c)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// substr clamps to the length of s, so a prefix longer than s simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first, since the unsigned subtraction would wrap for a longer suffix.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool containsText(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = decodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      // Writes the raw byte rather than U+FFFD, so FF appears as \xff and the original data can
      // still be read.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      // Valid text beyond ASCII is copied as it is, not escaped.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string listText(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

// Scans from the end, so "a.tar.gz" gives ".gz", "a." gives "." and ".profile" gives the whole
// name.
std::string fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

}  // namespace orvane
