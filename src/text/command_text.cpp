/*
 * Sorts chat messages by word rules and pulls a meal title out of free text. The yes/no checks
 * look for substrings or whole answers in the folded message, while title extraction edits the
 * text as written so that the title keeps its spelling. A message without an action word can still
 * count as actionable through the implicit meal-plan check, which needs a meal, a day and a
 * remaining title. The only outside state consulted is the agent's recent change, and the word
 * tables are built on first use and then only read.
 */
#include "text/command_text.h"

#include <iterator>
#include <vector>

#include "core/strings.h"
#include "text/patterns.h"

namespace orvane {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string foldedMessage(std::string_view message) {
  return foldCommand(stripModuleContext(message));
}

// The words that show a message is about the home data; held as written, compared folded.
constexpr std::string_view kHomeToolWords[] = {
    "kalender",    "termin",     "meeting",      "zahnarzt",    "arzt",          "aufgabe",
    "todo",        "to-do",      "erinner",      "einkauf",     "einkaufsliste", "rezept",
    "essensplan",  "abendessen", "mittagessen",  "fruehstueck", "frühstück",     "zu mittag",
    "zum mittag",  "zu abend",   "zum abend",    "kanban",      "dokument",      "datei",
    "was gibt es", "was gibts",  "wann gibt es", "verschieb",   "loesch",        "entfern",
    "trag",        "fuege",      "plane",        "erstelle"};
static_assert(std::size(kHomeToolWords) == 34);

// Running the table through the same folding as the messages makes entries and text comparable.
// The static is initialised once even with concurrent first calls, and the vector is never freed,
// so references to it stay valid until the process ends.
const std::vector<std::string>& foldedHomeToolWords() {
  static const auto* words = [] {
    auto* folded = new std::vector<std::string>();
    for (std::string_view word : kHomeToolWords) folded->push_back(foldCommand(word));
    return folded;
  }();
  return *words;
}

// Substrings that mark a message as asking for an action, in folded form.
// clang-format off
constexpr std::string_view kActionWords[] = {
    "fuege", "trag", "trage", "erinnere", "plane", "planen", "erstelle", "mach eine aufgabe",
    "auf die liste", "einkauf", "termin", "kalender", "rezept speichern", "speichere", "essen wir",
    "essensplan", "kanban", "loesch", "entfern", "moechte", "ich will"};
// clang-format on
static_assert(std::size(kActionWords) == 21);

// Phrases of a question about the meal plan rather than a wish, in folded form.
constexpr std::string_view kPlanQuestions[] = {
    "was gibt es", "was gibts",    "welches essen", "welche mahlzeit", "was steht",
    "zeige mir",   "wann gibt es", "habe ich",      "ist geplant",     "sind geplant"};

// Filler words and phrases removed from a meal sentence. Order matters: a phrase goes before the
// shorter words inside it ("zum abendessen" before "abendessen" and "zum").
// clang-format off
constexpr std::string_view kMealTitleFillers[] = {
    "zum abendessen", "zum mittagessen", "zum frühstück", "zum fruehstueck", "zu abend",
    "zu mittag", "zum abend", "zum mittag", "abendessen", "mittagessen", "frühstück",
    "fruehstueck", "in den essensplan", "auf den essensplan", "essensplan", "bitte", "eintragen",
    "eintragen.", "trage", "trag", "plane", "planen", "erstelle", "füge", "fuege", "kannst du",
    "koenntest du", "könntest du", "ich moechte", "ich möchte", "waeren", "wären", "waere",
    "wäre", "toll", "gerne", "gern", "also", "für", "fuer", "am", "an", "zum", "zu", "essen"};
// clang-format on
static_assert(std::size(kMealTitleFillers) == 45);

// Whole-word, case-insensitive matchers of the fillers, built once and shared read-only.
const std::vector<RE2*>& mealTitleFillerPatterns() {
  static const auto* patterns = [] {
    RE2::Options options;
    options.set_log_errors(false);
    auto* list = new std::vector<RE2*>();
    for (std::string_view phrase : kMealTitleFillers) {
      // QuoteMeta makes characters such as the dot in a filler literal. The patterns keep the
      // order of the filler list, on which the removal of phrases before their parts depends.
      list->push_back(new RE2("(?i)\\b" + RE2::QuoteMeta(phrase) + "\\b", options));
    }
    return list;
  }();
  return *patterns;
}

// Unicode simple upper case for the scripts the household writes in (Latin, Greek, Cyrillic);
// other code points, and ß, which has no single-letter upper case, stay as they are.
char32_t upperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c == 0xB5) return 0x39C;
  // Lower case lies 32 above upper case here: ä (0xE4) becomes Ä (0xC4). 0xF7 is the division sign
  // and has no case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  // Capitals are even in this block and their small letters follow them, so clearing the lowest
  // bit gives the capital: 0x101 becomes 0x100.
  if (c >= 0x100 && c <= 0x137) return c & ~char32_t{1};
  // The parity is reversed here: capitals are odd, so an even code point steps down by one, as
  // 0x13A to 0x139.
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 0) ? c - 1 : c;
  if (c >= 0x14A && c <= 0x177) return c & ~char32_t{1};
  if (c >= 0x179 && c <= 0x17E) return (c % 2 == 0) ? c - 1 : c;
  // Final sigma shares its capital with the ordinary sigma. It must be handled before the range
  // below, which would turn it into the unassigned 0x3A2.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3CB) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Compares single bytes, so the cutset must be ASCII. The result is a view into s, empty when s
// holds nothing but cutset characters.
std::string_view trimChars(std::string_view s, std::string_view cutset) {
  size_t start = s.find_first_not_of(cutset);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(cutset);
  return s.substr(start, end - start + 1);
}

// A decimal integer with an optional sign whose value lies in 0..99 ("07", "+5", "-0").
bool isSmallChoiceNumber(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  int value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    // Saturate: only whether the value stays below 100 matters.
    value = std::min(value * 10 + (c - '0'), 1000);
  }
  // Of the negative inputs only zero passes: "-0" stays 0, "-7" falls below the range. A numeral
  // that reached the cap of 1000 is outside with either sign.
  if (negative) value = -value;
  return value >= 0 && value <= 99;
}

}  // namespace

// A home word decides alone. Without one, short replies and corrections count only while a recent
// change is active, since they need something to refer to: "ja" gives true within the window and
// false after it. An empty message is treated as terse and follows the same rule.
bool requiresHomeTool(std::string_view message, const AgentMemory& memory) {
  const std::string f = foldedMessage(message);
  for (const std::string& word : foldedHomeToolWords()) {
    if (f.find(word) != std::string::npos) return true;
  }
  if (!memory.hasActiveRecent()) return false;
  return isTerseControlResponse(message) || f.find("stattdessen") != std::string::npos ||
         f.find("doch ") != std::string::npos || hasPrefix(f, "nein");
}

// Matches stems anywhere, so "trag" also covers "eintragen". The fallback gets the original
// message because it strips and folds for itself.
bool looksActionable(std::string_view message) {
  const std::string f = foldedMessage(message);
  for (std::string_view word : kActionWords) {
    if (f.find(word) != std::string::npos) return true;
  }
  return looksImplicitMealPlanAction(message);
}

bool isTerseControlResponse(std::string_view message) {
  const std::string folded = foldedMessage(message);
  // t may point into the folded text, which therefore has to stay in a named string for the rest
  // of the function.
  const std::string_view t = trimSpace(folded);
  if (t.empty()) return true;
  if (isSmallChoiceNumber(t)) return true;
  for (std::string_view word :
       {"ja", "ok", "okay", "nein", "alle", "beide", "abbruch", "abbrechen"}) {
    // The whole reply must equal the word: "ja" is terse, "ja bitte" is not.
    if (t == word) return true;
  }
  return false;
}

bool isDeleteCommand(std::string_view message) {
  return containsAny(foldedMessage(message), {"loesch", "entfern", "delete"});
}

// The first group that matches wins, so a text naming both "fruehstueck" and "abendessen" gives
// "breakfast". Module context is not removed here; looksImplicitMealPlanAction passes text that is
// already stripped.
std::optional<std::string> explicitMealFromMessage(std::string_view text) {
  const std::string f = foldCommand(text);
  if (containsAny(f, {"fruehstueck", "breakfast"})) return "breakfast";
  if (containsAny(f, {"mittagessen", "zum mittag", "zu mittag", "lunch"})) return "lunch";
  if (containsAny(f, {"abendessen", "zum abend", "zu abend", "dinner"})) return "dinner";
  if (containsAny(f, {"snack"})) return "snack";
  return std::nullopt;
}

// Whatever is left after dates, times and fillers are removed is the title. "zu Mittag
// linsensuppe, bitte!" loses "zu Mittag" and "bitte", collapses to "linsensuppe, !", is trimmed to
// "linsensuppe" and returned as "Linsensuppe". An empty result means that nothing but fillers was
// there.
std::string extractFallbackMealTitle(std::string_view text) {
  std::string s = stripModuleContext(text);
  const TextPatterns& p = textPatterns();
  for (const RE2* re : {&p.isoDateRE, &p.germanDateRE, &p.clockColonRE, &p.clockUhrRE,
                        &p.weekdayTextRE, &p.relativeTextRE}) {
    // Each match becomes a space rather than nothing, so that the words on both sides do not run
    // together; the surplus spaces are collapsed below.
    RE2::GlobalReplace(&s, *re, " ");
  }
  for (const RE2* re : mealTitleFillerPatterns()) RE2::GlobalReplace(&s, *re, " ");

  const std::string collapsed = join(fields(s), " ");
  const std::string_view title = trimChars(collapsed, " ,;:-.!?");
  if (title.empty()) return "";
  size_t length = 1;
  // The first character is decoded as a code point because it may take several bytes: in "äpfel"
  // length becomes 2 and the copy of the rest starts after both bytes of ä.
  const char32_t first = decodeRune(title, 0, &length);
  std::string out;
  out.reserve(title.size() + 1);
  appendRune(out, upperRune(first));
  out.append(title.substr(length));
  return out;
}

// Every condition has to hold. "Freitag Abendessen Lasagne" passes; "Freitag Abendessen" fails
// because no title remains, and "Was gibt es Freitag zum Abendessen?" is turned away as a question
// about the plan.
bool looksImplicitMealPlanAction(std::string_view message) {
  const std::string s = stripModuleContext(message);
  const std::string f = foldCommand(s);
  if (trimSpace(f).empty()) return false;
  for (std::string_view question : kPlanQuestions) {
    if (f.find(question) != std::string::npos) return false;
  }
  // A question mark rules the message out unless it is a polite request such as "Kannst du ...?".
  if (s.find('?') != std::string::npos && !containsAny(f, {"kannst du", "koenntest du"})) {
    return false;
  }
  if (!explicitMealFromMessage(s)) return false;
  const TextPatterns& p = textPatterns();
  bool namesDay = false;
  // The day patterns run on the unfolded text, as in the title extraction, and a match anywhere in
  // it is enough.
  for (const RE2* re : {&p.weekdayTextRE, &p.relativeTextRE, &p.germanDateRE, &p.isoDateRE}) {
    if (RE2::PartialMatch(s, *re)) namesDay = true;
  }
  if (!namesDay) return false;
  return !trimSpace(extractFallbackMealTitle(s)).empty();
}

}  // namespace orvane
