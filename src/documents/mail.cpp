// E-mail: the RFC 5322 header block is parsed only as far as needed to find its end and the
// first Subject and From fields; the body is taken as raw bytes.

#include <optional>

#include "core/strings.h"
#include "documents/extract.h"

namespace orvane::documents {

namespace {

// Field names are printable US-ASCII without blank and colon (RFC 5322 "ftext").
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 33 || c > 126 || c == ':') return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Line {
  std::string_view text;  // without the line ending
  size_t next = 0;        // offset after the line ending
};

Line readLine(std::string_view data, size_t pos) {
  size_t end = data.find('\n', pos);
  Line line;
  if (end == std::string_view::npos) {
    line.text = data.substr(pos);
    line.next = data.size();
  } else {
    line.text = data.substr(pos, end - pos);
    line.next = end + 1;
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  return line;
}

bool isContinuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

}  // namespace

Result<std::string> extractMail(std::string_view data) {
  if (data.empty()) return fail("mail: empty message");
  std::optional<std::string> subject, from;
  // The field being read; continuation lines are folded into it with one blank.
  std::string field_name, field_value;
  bool have_field = false;
  auto finishField = [&] {
    if (!have_field) return;
    std::string lower = asciiLower(field_name);
    if (lower == "subject" && !subject) subject = field_value;
    if (lower == "from" && !from) from = field_value;
    have_field = false;
  };

  size_t pos = 0;
  bool first = true;
  while (pos < data.size()) {
    Line line = readLine(data, pos);
    pos = line.next;
    if (line.text.empty()) break;  // the empty line that ends the header block
    if (isContinuation(line.text)) {
      if (first) {
        return fail("malformed MIME header initial line: " + std::string(line.text));
      }
      std::string_view more = trimBlanks(line.text);
      if (!more.empty()) {
        if (!field_value.empty()) field_value += ' ';
        field_value.append(more);
      }
      first = false;
      continue;
    }
    first = false;
    size_t colon = line.text.find(':');
    if (colon == std::string_view::npos || !validFieldName(line.text.substr(0, colon))) {
      return fail("malformed MIME header line: " + std::string(line.text));
    }
    finishField();
    field_name = std::string(line.text.substr(0, colon));
    field_value = std::string(trimBlanks(line.text.substr(colon + 1)));
    have_field = true;
  }
  finishField();

  std::string_view body = data.substr(pos);
  if (body.size() > kMaxMailBody) body = body.substr(0, kMaxMailBody);
  std::string text = "Subject: " + subject.value_or("") + "\nFrom: " + from.value_or("") + "\n\n";
  text.append(body);
  return cleanText(text);
}

}  // namespace orvane::documents
