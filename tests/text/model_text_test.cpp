/*
 * Checks two independent text functions: one takes reasoning between think tags out of an answer,
 * the other decides whether a message asks for something to be changed.
 */
#include "text/model_text.h"

#include <gtest/gtest.h>

#include <string>

#include "text/change_request.h"

namespace orvane {
namespace {

// An unclosed tag drops everything after it, and a lone closing tag drops everything before it.
// Just the outer blanks are trimmed, so removing "a" between two blanks leaves both: "Vorher
// Mitte".
TEST(StripThinkBlocks, RemovesEveryFormOfReasoning) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"<think>Eine Begrüßung.</think>\n\nHallo!", "Hallo!"},
      {"Vorher <THINK>a</THINK> Mitte <think>b</think> Ende", "Vorher  Mitte  Ende"},
      {"Antwort <think>abgebrochen mitten im Gedanken", "Antwort"},
      {"Gedanke ohne öffnendes Tag</think> Antwort", "Antwort"},
      {"<think></think>", ""},
      {"Keine Blöcke, nur Text mit < und >", "Keine Blöcke, nur Text mit < und >"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripThinkBlocks(c.input), c.want) << c.input;
}

// The verb alone may not be enough: "Mach einen Termin" counts, "Mach mir einen Witz" does not.
// "Kannst du" turns a question into a request, whereas "Hast du ... abgehakt?" stays a question.
TEST(AsksForChange, ImperativesAndPoliteRequestsButNoQuestionsOrChat) {
  struct Case {
    const char* message;
    bool want;
  } cases[] = {
      {"Setz Zahnpasta auf die Liste.", true},
      {"Hak die Milch ab", true},
      {"Erinnere mich morgen um 8 an den Müll", true},
      {"Trag morgen 15 Uhr Zahnarzt ein", true},
      {"Füg Brot hinzu", true},
      {"Lösch den Termin", true},
      {"streich die Butter", true},
      {"Verschieb das Meeting auf Freitag", true},
      {"Plane Lasagne für Sonntag", true},
      {"Kannst du die Milch abhaken?", true},
      {"Im Kontext des Moduls Einkauf: setz Eier drauf", true},
      {"Mach einen Termin beim Friseur", true},
      {"Mach mir einen Witz", false},
      {"Was gibt es heute zum Abendessen?", false},
      {"Hast du die Milch abgehakt?", false},
      {"Danke dir", false},
      {"Wie ist das Wetter?", false},
      {"Mein Vertrag läuft aus", false},  // "trag" only inside a word
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asksForChange(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace orvane
