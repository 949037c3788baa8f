#include "text/similarity.h"

#include <algorithm>
#include <array>

#include "core/strings.h"
#include "text/fold.h"

namespace orvane {
namespace {

// Words that carry no meaning for telling two titles apart, in folded form.
constexpr std::array<std::string_view, 28> kStopWords = {
    "der",  "die",   "das",      "den",  "dem",     "ein",     "eine",   "einen",
    "und",  "am",    "um",       "im",   "in",      "fuer",    "termin", "kalendereintrag",
    "wann", "ist",   "mein",     "meine", "welche", "welcher", "zeige",  "was",
    "steht", "habe", "ich",      "naechste"};

bool isSeparator(char c) {
  switch (c) {
    case '-': case '_': case '/': case '.': case ',': case ':': case ';': case '(': case ')':
    case '"': case '\'':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string simpleStem(std::string_view word) {
  if (word.size() < 6) return std::string(word);
  for (std::string_view suffix : {"ern", "en", "er", "es", "e", "n", "s"}) {
    if (hasSuffix(word, suffix)) return std::string(word.substr(0, word.size() - suffix.size()));
  }
  return std::string(word);
}

std::set<std::string> tokenSet(std::string_view s) {
  std::string folded = foldCommand(s);
  std::replace_if(folded.begin(), folded.end(), isSeparator, ' ');
  std::set<std::string> tokens;
  for (const std::string& token : fields(folded)) {
    if (token.size() <= 2) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end()) continue;
    tokens.insert(simpleStem(token));
  }
  return tokens;
}

double textSimilarity(std::string_view a, std::string_view b) {
  std::set<std::string> left = tokenSet(a);
  std::set<std::string> right = tokenSet(b);
  if (left.empty() || right.empty()) return foldCommand(a) == foldCommand(b) ? 1.0 : 0.0;
  size_t common = 0;
  for (const std::string& token : left) common += right.count(token);
  return static_cast<double>(common) /
         static_cast<double>(left.size() + right.size() - common);
}

}  // namespace orvane
