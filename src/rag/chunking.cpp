/*
 * Slides a window over the text as code points rather than bytes, so no cut can split a UTF-8
 * sequence. Each piece is trimmed and encoded again on its own.
 */
#include "rag/chunking.h"

#include "core/strings.h"

namespace orvane::rag {

namespace {

bool isBoundary(char32_t c) { return c == '\n' || c == '.' || c == '!' || c == '?'; }

// The runes [from, to) without surrounding white space, encoded as UTF-8.
std::string trimmedRange(const std::vector<char32_t>& runes, size_t from, size_t to) {
  while (from < to && isSpaceRune(runes[from])) ++from;
  while (to > from && isSpaceRune(runes[to - 1])) --to;
  std::string out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) appendRune(out, runes[i]);
  return out;
}

}  // namespace

std::vector<std::string> ChunkText(std::string_view text, int size, int overlap) {
  std::vector<std::string> chunks;
  text = trimSpace(text);
  if (text.empty()) return chunks;
  // Size is settled before overlap is checked against it: size 100 with overlap 1500 becomes 1200
  // and 240.
  if (size < 200) size = 1200;
  if (overlap < 0) overlap = 0;
  if (overlap >= size) overlap = size / 5;

  const std::vector<char32_t> runes = toRunes(text);
  const size_t n = runes.size();
  const size_t window = static_cast<size_t>(size);
  const size_t back = static_cast<size_t>(overlap);
  size_t start = 0;
  while (start < n) {
    size_t end = std::min(start + window, n);
    if (end < n) {
      // With size 1300 the floor is start + 866, so a window shortened here keeps at least 867
      // characters. As j is one past the boundary, the mark stays in this chunk.
      const size_t floor = start + (2 * window) / 3;
      for (size_t j = end; j > floor; --j) {
        if (isBoundary(runes[j - 1])) {
          end = j;
          break;
        }
      }
    }
    std::string chunk = trimmedRange(runes, start, end);
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    // Without this stop, the overlap would start another window holding only text already in the
    // last chunk.
    if (end == n) break;
    // An overlap as long as the window would not move forward and loop for ever.
    start = end > start + back ? end - back : end;
  }
  return chunks;
}

}  // namespace orvane::rag
