/*
 * Runs a set of German message-analysis functions over tables of inputs and compares each result
 * with the expected text or yes/no answer. The simple building blocks come first, removing the
 * module prefix and folding case and umlauts. The decisions about actions, deletions, meals and
 * short replies follow. A trace naming the input is set before a row is checked, so a failure
 * inside a loop shows which row broke. State enters in just one place: requiresHomeTool also gets
 * a memory of recent changes, and those tests drive its time with a fixed clock.
 */
#include "text/command_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.h"

namespace orvane {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

struct TextCase {
  std::string input;
  std::string want;
};

struct BoolCase {
  std::string input;
  bool want;
};

// The prefix counts when "Im Kontext des Moduls", in any case, is followed by a name and a colon.
// The first colon ends it, so "Im Kontext des Moduls Kalender: Zeit: 15:00" keeps its later colons
// and gives "Zeit: 15:00". Without a colon, or with "ModulsX", the text comes back merely trimmed.
// A prefix with nothing behind it gives an empty string.
TEST(StripModuleContext, RemovesDashboardPrefixOnlyWithColon) {
  const std::vector<TextCase> cases = {
      {"Im Kontext des Moduls Kalender: Zahnarzt morgen 15 Uhr", "Zahnarzt morgen 15 Uhr"},
      {"  IM KONTEXT DES MODULS Aufgaben:   Müll rausbringen ", "Müll rausbringen"},
      {"Im Kontext des Moduls Kalender: Zeit: 15:00", "Zeit: 15:00"},
      {"  im kontext des moduls Kalender ohne Doppelpunkt  ",
       "im kontext des moduls Kalender ohne Doppelpunkt"},
      {"Im Kontext des ModulsX: morgen", "Im Kontext des ModulsX: morgen"},
      {"Termin: morgen", "Termin: morgen"},
      {"Im Kontext des Moduls Essensplan:", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stripModuleContext(c.input), c.want);
  }
}

// Folding trims, lowercases and writes ä, ö, ü as ae, oe, ue and ß as ss, so keyword lists can be
// matched in one spelling. Other accents survive: "Crème" becomes "crème", not "creme". The result
// can be longer in letters than the input, so positions in the folded text do not map back to the
// original.
TEST(FoldCommand, LowersAndSpellsOutUmlauts) {
  const std::vector<TextCase> cases = {
      {"  Frühstück GRÖSSE Straße ", "fruehstueck groesse strasse"},
      {"ÄÖÜ äöü", "aeoeue aeoeue"},
      {"\xE1\xBA\x9E", "ss"},  // capital sharp s
      {"Café Crème", "café crème"},
      {"\t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(foldCommand(c.input), c.want);
  }
}

TEST(RequiresHomeTool, KeywordsWithoutRecentChange) {
  // A fixed start 24 * 365 * 50 hours after the clock's zero point keeps the result independent of
  // the real time and well away from a zero time stamp.
  FixedClock clock(Clock::TimePoint{} + std::chrono::hours(24 * 365 * 50));
  // No change is recorded here, so keywords alone decide. That is why "2" and "stattdessen
  // Freitag" are false in this table and true in the next test.
  AgentMemory memory(clock);
  const std::vector<BoolCase> cases = {
      {"Was gibt's heute?", false},  // the apostrophe form is not "was gibts"
      {"was gibts heute", true},
      {"Wann gibt es Pizza?", true},
      {"Trag morgen 15 Uhr Zahnarzt ein", true},
      {"Frühstück für Sonntag", true},
      {"Mach ein TO-DO daraus", true},
      {"Den Vertrag prüfen", true},  // "trag" matches anywhere
      {"Verschiebe das Meeting", true},
      {"Lösch das bitte", true},
      {"Hallo, wie geht's?", false},
      {"Danke dir", false},
      // The module name must not count: only the command after the prefix is analysed.
      {"Im Kontext des Moduls Kalender: Danke", false},
      {"Im Kontext des Moduls Chat: Zahnarzt morgen", true},
      // Follow-ups count only after a recent change.
      {"2", false},
      {"nein, lieber um 16 Uhr", false},
      {"stattdessen Freitag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(requiresHomeTool(c.input, memory), c.want);
  }
}

// Short corrections such as "2" or "Nein" carry no keyword of their own, so they count just while
// a change is fresh. The window includes its end: at exactly 15 minutes they still count, one
// nanosecond later they do not.
TEST(RequiresHomeTool, FollowUpsCountForFifteenMinutesAfterChange) {
  const Clock::TimePoint start = Clock::TimePoint{} + std::chrono::hours(24 * 365 * 50);
  const std::vector<std::string> followUps = {
      "nein, lieber um 16 Uhr", "mach es doch morgen", "stattdessen Freitag", "2", "Nein", "ok"};
  // The age is held in nanoseconds because the closest rows differ by a single one; a coarser unit
  // could not express the step past the limit.
  struct AgeCase {
    nanoseconds age;
    bool counts;
  };
  const std::vector<AgeCase> ages = {
      {nanoseconds(0), true}, {minutes(14), true},
      {minutes(15), true},    {minutes(15) + nanoseconds(1), false},
      {minutes(16), false},
  };
  for (const auto& age : ages) {
    // A new clock and memory for each age keep the ages from adding up. With a shared clock, the
    // 14 minute row would push the 15 minute row to 29.
    FixedClock clock(start);
    AgentMemory memory(clock);
    // The change has to be recorded before the clock advances, so that it is stamped with the
    // start time and then grows old. In the reverse order its age would be zero and the rows past
    // 15 minutes would fail.
    memory.setRecent("event", "event_tool_1");
    clock.Advance(age.age);
    for (const auto& text : followUps) {
      SCOPED_TRACE(text + " after " + std::to_string(age.age.count()) + "ns");
      EXPECT_EQ(requiresHomeTool(text, memory), age.counts);
    }
    // Texts that are not corrections stay false even right after a change.
    for (const std::string text : {"Danke dir", "doch", "Wie ist das Wetter?"}) {
      // This runs for all the ages, inside and outside the window. "doch" alone is no correction,
      // although "mach es doch morgen" is one.
      SCOPED_TRACE(text);
      EXPECT_FALSE(requiresHomeTool(text, memory));
    }
  }
}

// Two routes lead to true: an action word, or a wish that names a day, a meal and a dish. "Am
// Freitag zum Abendessen Pizza" takes the second route. "Zum Abendessen Pizza" lacks the day, and
// in "Heute Abend Pizza" the bare "Abend" does not count as a meal.
TEST(LooksActionable, ActionWordsAndImplicitMealWishes) {
  const std::vector<BoolCase> cases = {
      {"Füge Milch hinzu", true},
      {"Ich möchte Pizza", true},
      {"Ich will mehr Ordnung", true},
      {"Schreib das auf die Liste", true},
      {"Speichere das Rezept", true},
      {"Den Vertrag prüfen", true},
      {"Im Kontext des Moduls Kanban: Entferne die Karte", true},
      {"Am Freitag zum Abendessen Pizza", true},  // implicit meal-plan wish
      {"Zum Abendessen Pizza", false},
      {"Wie ist das Wetter?", false},
      {"Heute Abend Pizza", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(looksActionable(c.input), c.want);
  }
}

// Accepts blank input, a few fixed words, or a whole number from 0 to 99. The complete text has to
// match, so "ja bitte", "2." and "1 2" fail. A sign is allowed but the value decides: "-0" is 0
// and passes, "-1" does not. A number too long for an integer must give false instead of wrapping
// into the range.
TEST(IsTerseControlResponse, ShortAnswersAndChoiceNumbers) {
  const std::vector<BoolCase> cases = {
      {"", true},
      {"   ", true},
      {"OK", true},
      {"Okay!", false},  // punctuation is not removed
      {"okay", true},
      {"Ja", true},
      {"ja bitte", false},
      {"ABBRECHEN", true},
      {"Abbruch", true},
      {"beide", true},
      {"alle", true},
      {"Nein", true},
      {"nein danke", false},
      {"07", true},
      {"0", true},
      {"99", true},
      {"100", false},
      {"+5", true},
      {"-0", true},
      {"-1", false},
      {"2.", false},
      {"1 2", false},
      {"+", false},
      {"99999999999999999999999", false},
      {"\xEF\xBC\x91", false},  // full-width digit one
      {"Im Kontext des Moduls Aufgaben: 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(isTerseControlResponse(c.input), c.want);
  }
}

// "Lösung" begins like "Lösche" but must not count, since a false hit here would read a harmless
// sentence as a deletion.
TEST(IsDeleteCommand, DeletionWords) {
  const std::vector<BoolCase> cases = {
      {"Lösche den Termin", true},   {"Entferne die Milch", true}, {"DELETE task", true},
      {"Eine Lösung finden", false}, {"Termin morgen", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(isDeleteCommand(c.input), c.want);
  }
}

// With two meals in one message a single one is returned: "Frühstück und Abendessen" gives
// "breakfast". "Abend" needs "zum" in front of it, so "Zum Abend Pizza" is dinner while "Heute
// Abend Pizza" names no meal.
TEST(ExplicitMealFromMessage, FirstMatchingMealWins) {
  // The optional keeps "no meal named" apart from any string value, so callers must test for
  // nullopt before using the result.
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Frühstück und Abendessen", "breakfast"},
      {"Abendessen und Snack", "dinner"},
      {"BREAKFAST", "breakfast"},
      {"Mittagessen am Montag", "lunch"},
      {"zum Mittag Suppe", "lunch"},
      {"zu Mittag", "lunch"},
      {"lunch", "lunch"},
      {"Zum Abend Pizza", "dinner"},
      {"dinner", "dinner"},
      {"Snack für die Kinder", "snack"},
      {"Pizza am Freitag", std::nullopt},
      {"Heute Abend Pizza", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(explicitMealFromMessage(c.input), c.want);
  }
}

// The title is what remains after the module prefix, day words, dates, times and fillers are taken
// out, with outer punctuation trimmed and the first letter capitalised, umlauts included ("ölige"
// becomes "Ölige"). Words outside the filler list stay: in "Nächsten Montag um 7:30 zum Frühstück
// Rührei" the "um" survives and gives "Um Rührei". Nothing left means an empty string.
TEST(ExtractFallbackMealTitle, RemovesDatesTimesAndFillers) {
  const std::vector<TextCase> cases = {
      {"morgen zum Abendessen Spaghetti Carbonara bitte eintragen", "Spaghetti Carbonara"},
      {"Trag für morgen zum Abendessen Lasagne ein", "Lasagne ein"},
      {"Am Freitag zum Abendessen Pizza", "Pizza"},
      {"Kannst du am Freitag zum Abendessen Pizza planen?", "Pizza"},
      {"Am 24.12. zum Mittagessen Gänsebraten", "Gänsebraten"},
      {"Trag am 2025-12-24 zum Abendessen Fondue ein", "Fondue ein"},
      {"Für heute zum Frühstück Müsli", "Müsli"},
      {"Am Freitag zum Abendessen: pizza!", "Pizza"},
      {"Essensplan: am Sonntag ölige Pommes", "Ölige Pommes"},
      {"Im Kontext des Moduls Essensplan: Am Freitag zum Abendessen Pizza", "Pizza"},
      {"Nächsten Montag um 7:30 zum Frühstück Rührei", "Um Rührei"},
      {"Morgen 19 Uhr zum Abendessen Risotto", "Risotto"},
      // Fillers are removed only as whole words.
      {"Am Montag zum Abendessen Bananenbrot", "Bananenbrot"},
      {"Zum Mittagessen Amerikaner und Zucchini", "Amerikaner und Zucchini"},
      // \b is an ASCII boundary, so "übermorgen" (unlike "uebermorgen") is no day word.
      {"übermorgen zum Abendessen Pizza", "Übermorgen Pizza"},
      {"uebermorgen zum Abendessen Pizza", "Pizza"},
      {"bitte eintragen", ""},
      {"  ,!? ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(extractFallbackMealTitle(c.input), c.want);
  }
}

// Tries the fillers behind and in front of a dish, in lower case and in capitals, which makes 45 *
// 2 * 2 = 180 checks. A phrase removed only in part would leave a stray word in the title and
// fail.
TEST(ExtractFallbackMealTitle, EveryFillerPhraseIsRemovedInAnyCase) {
  const std::vector<std::string> phrases = {"zum abendessen",
                                            "zum mittagessen",
                                            "zum frühstück",
                                            "zum fruehstueck",
                                            "zu abend",
                                            "zu mittag",
                                            "zum abend",
                                            "zum mittag",
                                            "abendessen",
                                            "mittagessen",
                                            "frühstück",
                                            "fruehstueck",
                                            "in den essensplan",
                                            "auf den essensplan",
                                            "essensplan",
                                            "bitte",
                                            "eintragen",
                                            "eintragen.",
                                            "trage",
                                            "trag",
                                            "plane",
                                            "planen",
                                            "erstelle",
                                            "füge",
                                            "fuege",
                                            "kannst du",
                                            "koenntest du",
                                            "könntest du",
                                            "ich moechte",
                                            "ich möchte",
                                            "waeren",
                                            "wären",
                                            "waere",
                                            "wäre",
                                            "toll",
                                            "gerne",
                                            "gern",
                                            "also",
                                            "für",
                                            "fuer",
                                            "am",
                                            "an",
                                            "zum",
                                            "zu",
                                            "essen"};
  // Adding or dropping a phrase has to be deliberate: the count must change with the list, and the
  // test stops here if they disagree.
  ASSERT_EQ(phrases.size(), 45u);
  // Changes just the bytes a to z. The bytes of a UTF-8 umlaut lie outside that range and stay
  // intact, so "frühstück" becomes "FRüHSTüCK", a mixed spelling that must be recognised too.
  auto upperAscii = [](std::string s) {
    for (char& ch : s) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return s;
  };
  for (const auto& phrase : phrases) {
    for (const auto& written : {phrase, upperAscii(phrase)}) {
      SCOPED_TRACE(written);
      EXPECT_EQ(extractFallbackMealTitle("Pizza Salami " + written), "Pizza Salami");
      // The dish starts in lower case here, which shows that capitalising happens after the filler
      // in front has gone.
      EXPECT_EQ(extractFallbackMealTitle(written + " gegrillte Paprika"), "Gegrillte Paprika");
    }
  }
}

// Day, meal and a remaining dish are all required, and the message must not ask for information. A
// question mark alone does not decide: "Kannst du am Freitag zum Abendessen Pizza planen?" is a
// wish, while "Gibt es morgen zum Abendessen Pizza?" is a question despite having all three parts.
TEST(LooksImplicitMealPlanAction, MealWishNeedsMealDayAndDish) {
  const std::vector<BoolCase> cases = {
      {"Am Freitag zum Abendessen Pizza", true},
      {"Was gibt es am Freitag zum Abendessen?", false},
      {"Kannst du am Freitag zum Abendessen Pizza planen?", true},
      {"Könntest du morgen zum Mittagessen Suppe planen?", true},
      {"Gibt es morgen zum Abendessen Pizza?", false},
      {"Zum Abendessen Pizza", false},       // no day
      {"Am Freitag Pizza", false},           // no meal
      {"Am Freitag zum Abendessen", false},  // no dish left
      {"Morgen zum Mittagessen Suppe", true},
      {"Am 24.12. zum Abendessen Gans", true},
      {"Zum Abendessen am 2025-12-24 Fondue", true},
      {"Zeige mir morgen das Abendessen", false},
      {"Welches Essen ist am Freitag zum Abendessen geplant", false},
      {"Im Kontext des Moduls Essensplan: Freitag zum Abendessen Pizza", true},
      {"übermorgen zum Abendessen Pizza", false},  // the umlaut spelling names no day
      {"uebermorgen zum Abendessen Pizza", true},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(looksImplicitMealPlanAction(c.input), c.want);
  }
}

}  // namespace
}  // namespace orvane
