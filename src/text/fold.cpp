/*
 * Works on UTF-8 bytes: one function cuts a leading module phrase off a message, the other
 * rewrites lower-cased text so that German umlauts become plain letter pairs.
 */
#include "text/fold.h"

#include "core/strings.h"

namespace orvane {

std::string stripModuleContext(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  static constexpr std::string_view kPrefix = "im kontext des moduls ";
  // The lower-cased copy serves this test alone; the colon is searched in the original, whose
  // letter case the result keeps.
  if (hasPrefix(unicodeLower(trimmed), kPrefix)) {
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) return std::string(trimSpace(trimmed.substr(colon + 1)));
  }
  return std::string(trimmed);
}

std::string foldCommand(std::string_view text) {
  std::string lower = unicodeLower(trimSpace(text));
  std::string out;
  out.reserve(lower.size() + 8);
  for (size_t i = 0; i < lower.size(); ++i) {
    // ä ö ü ß are C3 A4, C3 B6, C3 BC, C3 9F in UTF-8.
    if (static_cast<unsigned char>(lower[i]) == 0xC3 && i + 1 < lower.size()) {
      switch (static_cast<unsigned char>(lower[i + 1])) {
        case 0xA4:
          out += "ae";
          ++i;
          continue;
        case 0xB6:
          out += "oe";
          ++i;
          continue;
        case 0xBC:
          out += "ue";
          ++i;
          continue;
        case 0x9F:
          out += "ss";
          ++i;
          continue;
        // Other letters led by C3, such as é, leave the switch and are copied byte by byte.
        default:
          break;
      }
    }
    out += lower[i];
  }
  return out;
}

}  // namespace orvane
