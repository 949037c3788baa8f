/*
 * Splits a multipart/form-data body into parts while it arrives. boundaryOf takes the boundary
 * from the media type, and the constructor turns it into the delimiter. After that, write appends
 * to pending_ and process runs a state machine that consumes pending_ from the front or returns to
 * wait for more bytes. For each part, the handler gets part() once its header block is accepted,
 * then zero or more content() calls. A body cut short sets no failure, so finish() must be asked
 * after the last write.
 */
#include "http/multipart.h"

#include <utility>
#include <vector>

namespace orvane::http {

namespace {

// ASCII only and independent of the locale; bytes of UTF-8 names pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits `value; key=val; key="quoted"` into the leading value and its parameters (keys in
// lower case). Returns false for an unterminated quoted string.
bool splitParameters(std::string_view text, std::string& value,
                     std::vector<std::pair<std::string, std::string>>& params) {
  std::size_t i = text.find(';');
  value = lowered(trim(text.substr(0, i)));
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    std::size_t eq = text.find('=', i);
    std::size_t semi = text.find(';', i);
    // The next '=' belongs to a later parameter: in `a; name=x` the ';' comes first, so `a` is
    // skipped and the next round starts at `name`.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;  // a parameter without value carries nothing we use
    }
    std::string key = lowered(trim(text.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string val;
    if (j < text.size() && text[j] == '"') {
      ++j;
      bool closed = false;
      while (j < text.size()) {
        char c = text[j++];
        // A backslash makes the next character literal, so `"a\"b"` yields a"b and the inner quote
        // does not end the string.
        if (c == '\\' && j < text.size()) {
          val += text[j++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val += c;
        }
      }
      if (!closed) return false;
      // Searching from behind the closing quote keeps a ';' inside the quoted value from splitting
      // it.
      i = text.find(';', j);
    } else {
      semi = text.find(';', j);
      val = std::string(trim(text.substr(j, semi == std::string_view::npos ? semi : semi - j)));
      i = semi;
    }
    params.emplace_back(std::move(key), std::move(val));
  }
  return true;
}

}  // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view content_type) {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  if (!splitParameters(content_type, value, params)) return std::nullopt;
  if (value != "multipart/form-data") return std::nullopt;
  // The first boundary parameter decides; later ones are not looked at.
  for (auto& [key, val] : params) {
    if (key != "boundary") continue;
    if (val.empty() || val.size() > 70) return std::nullopt;
    for (char c : val) {
      if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    }
    return val;
  }
  return std::nullopt;
}

MultipartReader::MultipartReader(std::string_view boundary, Handler& handler)
    : delimiter_("\r\n--" + std::string(boundary)), handler_(handler) {
  // The first delimiter may open the body without a line break before it.
  pending_ = "\r\n";
}

void MultipartReader::write(std::string_view data) {
  if (state_ == State::Done || state_ == State::Failed) return;  // epilogue, or given up
  pending_.append(data);
  process();
}

// The block comes without its closing blank line, so its last line has no CRLF. part() is called
// only after every line has passed, so a refused header block is never reported.
bool MultipartReader::parseHeaders(std::string_view block) {
  std::string name, filename, content_type;
  bool disposition = false;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string key = lowered(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "content-disposition") {
      std::string kind;
      std::vector<std::pair<std::string, std::string>> params;
      // A second Content-Disposition is refused, so one cannot override the name given by another.
      if (disposition || !splitParameters(value, kind, params) || kind != "form-data") {
        return false;
      }
      disposition = true;
      bool has_name = false;
      for (auto& [k, v] : params) {
        if (k == "name") {
          name = v;
          has_name = true;
        } else if (k == "filename") {
          filename = v;
        }
      }
      if (!has_name) return false;
    } else if (key == "content-type") {
      content_type = std::string(value);
    }
  }
  if (!disposition) return false;
  handler_.part(std::move(name), std::move(filename), std::move(content_type));
  return true;
}

void MultipartReader::process() {
  for (;;) {
    switch (state_) {
      case State::Preamble:
      case State::Content: {
        std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could still be the start of a delimiter; the rest is content (or
          // preamble, which is dropped).
          std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          // With boundary X the delimiter has 5 bytes, so 4 are kept: of "hello\r\n--", "hello" is
          // handed on and "\r\n--" waits for the next write.
          std::size_t take = pending_.size() - keep;
          if (state_ == State::Content && take > 0) {
            // The view points into pending_ and is invalid after the erase below; a handler must
            // copy what it keeps.
            handler_.content(std::string_view(pending_).substr(0, take));
          }
          pending_.erase(0, take);
          return;
        }
        if (state_ == State::Content && at > 0) {
          handler_.content(std::string_view(pending_).substr(0, at));
        }
        // The line break before the dashes goes with the delimiter and is not part of the content.
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from the CRLF that starts another part.
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
          pending_.clear();
          return;
        }
        // The limit is tested after the closing "--", so a body of exactly kMaxParts parts still
        // ends well; one more part fails.
        if (pending_.compare(0, 2, "\r\n") != 0 || parts_ == kMaxParts) {
          state_ = State::Failed;
          return;
        }
        pending_.erase(0, 2);
        ++parts_;
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // A part without header lines has its blank line at once; it is refused for lack of
        // a Content-Disposition.
        std::size_t end = pending_.compare(0, 2, "\r\n") == 0 ? 0 : pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Bounds what is buffered while no blank line arrives. The test below covers a block
          // that arrives whole but is too long.
          if (pending_.size() > kMaxPartHeaderBytes) state_ = State::Failed;
          return;
        }
        if (end > kMaxPartHeaderBytes || !parseHeaders(std::string_view(pending_).substr(0, end))) {
          state_ = State::Failed;
          return;
        }
        // Erased only after parseHeaders, which reads a view into pending_.
        pending_.erase(0, end == 0 ? 2 : end + 4);
        state_ = State::Content;
        break;
      }
      case State::Done:
      case State::Failed:
        return;
    }
  }
}

}  // namespace orvane::http
