/*
 * Tests three steps that build on one another: shortening a word to its stem, turning a text into
 * a set of stems, and comparing two texts by the overlap of their sets.
 */
#include "text/similarity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Words under six bytes stay whole, so "katze" is kept while "tomate" loses its "e". One suffix is
// removed, once: "kindern" loses "ern", and "essens" stops at "essen".
TEST(SimpleStem, RemovesFirstMatchingSuffixFromLongWords) {
  struct Case {
    std::string word, want;
  };
  const std::vector<Case> cases = {
      {"tomate", "tomat"},
      {"tomaten", "tomat"},
      {"kindern", "kind"},
      {"lebern", "leb"},
      {"hauses", "haus"},
      {"lehrer", "lehr"},
      {"essens", "essen"},
      {"zahnarzt", "zahnarzt"},
      {"katze", "katze"},
      {"haus", "haus"},
      {"", ""},
      // The length rule counts bytes: "bären" is five letters but six bytes.
      {"bären", "bär"},
      {"bäre", "bäre"},
      {"größe", "größ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(simpleStem(c.word), c.want);
  }
}

// Filler words and generic ones such as "Termin" are dropped, so a text can end up with an empty
// set.
TEST(TokenSet, FoldsSplitsDropsStopWordsAndStems) {
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Zahnarzt Termin", {"zahnarzt"}},
      {"Termin beim Zahnarzt", {"beim", "zahnarzt"}},
      {"Der Müll-Eimer (gelb)", {"muell", "eimer", "gelb"}},
      {"Kalendereintrag: Nächste Tomaten", {"tomat"}},
      {"ab zu Tomaten's", {"tomat"}},
      {"Ölwechsel/Reifen;Inspektion", {"oelwechsel", "reif", "inspektio"}},
      {"\"Elternabend\" am 3.5.", {"elternabend"}},
      {"Was steht am Montag an", {"montag"}},
      {"am um im", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenSet(c.text), c.want);
  }
}

// Shared stems divided by all distinct stems. {zahnarzt} against {beim, zahnarzt} gives 1 / 2 =
// 0.5. Two empty sets would divide by zero, so the folded texts are compared instead.
TEST(TextSimilarity, JaccardOfTokenSets) {
  struct Case {
    std::string a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {"Zahnarzt Termin", "Termin beim Zahnarzt", 0.5},
      {"am", "AM", 1.0},  // both sets empty, folded texts equal
      {"am", "um", 0.0},
      {"", "", 1.0},
      {"Milch", "", 0.0},
      {"Zahnarzt", "am", 0.0},
      {"Tomaten kaufen", "Tomate kaufen", 1.0},
      {"Äpfel kaufen", "aepfel KAUFEN", 1.0},
      {"Müll rausbringen", "Müll rausbringen und Papier", 2.0 / 3.0},
      {"Milch", "Brot", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_DOUBLE_EQ(textSimilarity(c.a, c.b), c.want);
    // Swapping the arguments must not change the score.
    EXPECT_DOUBLE_EQ(textSimilarity(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace orvane
