// Token-set similarity of short titles and commands ("Zahnarzt Termin" vs. "Termin beim
// Zahnarzt"), used to find existing entities that a message refers to. Callers apply their own
// thresholds. Pure functions; thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orvane {

// The folded (see foldCommand), punctuation-split words of s without stop words and words of
// two bytes or fewer, each reduced by simpleStem.
std::set<std::string> tokenSet(std::string_view s);

// Removes one German inflection suffix ("ern", "en", "er", "es", "e", "n", "s", first match
// wins) from words of six bytes or more; shorter words are returned unchanged.
std::string simpleStem(std::string_view word);

// Jaccard index of the two token sets, in 0..1. When either set is empty the result is 1.0 if
// the folded texts are equal and 0.0 otherwise.
double textSimilarity(std::string_view a, std::string_view b);

}  // namespace orvane
