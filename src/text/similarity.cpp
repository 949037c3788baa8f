#include "text/similarity.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/strings.h"
#include "text/fold.h"

namespace orvane {
namespace {

// Words that carry no meaning for telling two titles apart, in folded form.
constexpr std::string_view kStopWords[] = {
    "der",   "die",  "das",  "den",     "dem",    "ein",     "eine",   "einen",
    "und",   "am",   "um",   "im",      "in",     "fuer",    "termin", "kalendereintrag",
    "wann",  "ist",  "mein", "meine",   "welche", "welcher", "zeige",  "was",
    "steht", "habe", "ich",  "naechste"};
static_assert(std::size(kStopWords) == 28);

bool isSeparator(char c) {
  return std::string_view("-_/.,:;()\"'").find(c) != std::string_view::npos;
}

}  // namespace

std::string simpleStem(std::string_view word) {
  if (word.size() < 6) return std::string(word);
  for (std::string_view suffix : {"ern", "en", "er", "es", "e", "n", "s"}) {
    if (hasSuffix(word, suffix)) return std::string(word.substr(0, word.size() - suffix.size()));
  }
  return std::string(word);
}

namespace {

// Appends the folded spelling of one code point, as foldCommand writes it.
void appendFolded(std::string& out, char32_t c) {
  switch (c) {
    case U'ä':
      out += "ae";
      return;
    case U'ö':
      out += "oe";
      return;
    case U'ü':
      out += "ue";
      return;
    case U'ß':
      out += "ss";
      return;
    default:
      appendRune(out, c);
  }
}

void addToken(std::vector<std::string>& tokens, std::string& token) {
  if (token.size() > 2 &&
      std::find(std::begin(kStopWords), std::end(kStopWords), token) == std::end(kStopWords)) {
    tokens.push_back(simpleStem(token));
  }
  token.clear();
}

// The tokens of s as a sorted list without duplicates. Folding, splitting and filtering happen
// in one pass over s (the same result as folding first and splitting after, without the
// intermediate copies); the list form keeps textSimilarity free of per-token node allocations.
std::vector<std::string> sortedTokens(std::string_view s) {
  std::vector<std::string> tokens;
  std::string token;
  for (size_t i = 0; i < s.size();) {
    size_t length = 1;
    const auto byte = static_cast<unsigned char>(s[i]);
    const char32_t c = byte < 0x80 ? byte : decodeRune(s, i, &length);
    i += length;
    if (c < 0x80) {
      const char ascii = static_cast<char>(c);
      if (isSeparator(ascii) || isSpaceRune(c)) {
        addToken(tokens, token);
      } else {
        token += (ascii >= 'A' && ascii <= 'Z') ? static_cast<char>(ascii + 32) : ascii;
      }
    } else if (isSpaceRune(c)) {
      addToken(tokens, token);
    } else {
      appendFolded(token, lowerRune(c));
    }
  }
  addToken(tokens, token);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

}  // namespace

std::set<std::string> tokenSet(std::string_view s) {
  std::vector<std::string> tokens = sortedTokens(s);
  return std::set<std::string>(std::make_move_iterator(tokens.begin()),
                               std::make_move_iterator(tokens.end()));
}

double textSimilarity(std::string_view a, std::string_view b) {
  const std::vector<std::string> left = sortedTokens(a);
  const std::vector<std::string> right = sortedTokens(b);
  if (left.empty() || right.empty()) return foldCommand(a) == foldCommand(b) ? 1.0 : 0.0;
  size_t common = 0;
  for (auto l = left.begin(), r = right.begin(); l != left.end() && r != right.end();) {
    if (*l < *r) {
      ++l;
    } else if (*r < *l) {
      ++r;
    } else {
      ++common, ++l, ++r;
    }
  }
  return static_cast<double>(common) / static_cast<double>(left.size() + right.size() - common);
}

}  // namespace orvane
