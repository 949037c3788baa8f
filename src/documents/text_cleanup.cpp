// The clean-up of extracted text, shared by every reader (kept apart from the external
// programs so that the in-process readers stand on their own).
#include <string>
#include <string_view>

#include "core/strings.h"
#include "documents/extract.h"

namespace orvane::documents {

std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_empty = false;
  size_t pos = 0;
  std::string line;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line.clear();
    for (char c : text.substr(pos, end - pos)) {
      if (c != '\0') line += c;
    }
    std::string_view trimmed = trimSpace(line);
    if (!trimmed.empty()) {
      out.append(trimmed);
      out += '\n';
      previous_empty = false;
    } else if (!previous_empty) {
      out += '\n';
      previous_empty = true;
    }
    pos = end + 1;
  }
  return std::string(trimSpace(out));
}

std::string stripTags(std::string_view html) {
  // A hand-written scan instead of a regular expression: "<[^>]*>" must also swallow bytes that
  // are not valid UTF-8 inside a tag, which a UTF-8 regex engine would refuse to match.
  std::string out;
  out.reserve(html.size());
  size_t pos = 0;
  while (pos < html.size()) {
    size_t open = html.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) break;  // no later ">": the rest stays as it is
    out.append(html.substr(pos, open - pos));
    out += ' ';
    pos = close + 1;
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace orvane::documents
