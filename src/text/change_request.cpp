#include "text/change_request.h"

#include <algorithm>
#include <string>
#include <vector>

#include "text/fold.h"

namespace orvane {

namespace {

// Verbs that ask for a change whatever they refer to, in folded form: imperatives and the
// infinitives of polite requests ("Kannst du die Milch abhaken?").
constexpr std::string_view kChangeVerbs[] = {
    "setz",        "setze",       "setzen",    "trag",      "trage",     "eintragen", "fueg",
    "fuege",       "hinzufuegen", "loesch",    "loesche",   "loeschen",  "streich",   "streiche",
    "streichen",   "erinnere",    "erinner",   "plane",     "planen",    "verschieb", "verschiebe",
    "verschieben", "hak",         "hake",      "abhaken",   "notier",    "notiere",   "notieren",
    "speicher",    "speichere",   "speichern", "entferne",  "entfernen", "erstell",   "erstelle",
    "erstellen",   "markier",     "markiere",  "markieren", "anlegen",   "eintrag",   "verleg",
    "verlege",     "verlegen"};

// Verbs that ask for a change only when the message also names the home data.
constexpr std::string_view kGeneralVerbs[] = {"mach",    "mache",    "leg",  "lege",
                                              "schreib", "schreibe", "pack", "packe"};

// Home words, matched as substrings of the folded message.
constexpr std::string_view kHomeWords[] = {"kalender",   "termin",     "aufgabe",     "todo",
                                           "erinnerung", "einkauf",    "liste",       "rezept",
                                           "essensplan", "abendessen", "mittagessen", "fruehstueck",
                                           "kanban",     "karte",      "notiz"};

// Phrases that make a question a polite request.
constexpr std::string_view kPoliteRequests[] = {"kannst du", "koenntest du", "wuerdest du",
                                                "magst du", "bitte"};

bool isWordChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::vector<std::string> words(std::string_view folded) {
  std::vector<std::string> out;
  std::string word;
  for (char c : folded) {
    if (isWordChar(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

template <std::size_t N>
bool anyWord(const std::vector<std::string>& ws, const std::string_view (&list)[N]) {
  return std::any_of(ws.begin(), ws.end(), [&](const std::string& w) {
    return std::find(std::begin(list), std::end(list), w) != std::end(list);
  });
}

template <std::size_t N>
bool containsAny(std::string_view text, const std::string_view (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

bool asksForChange(std::string_view message) {
  std::string f = foldCommand(stripModuleContext(message));
  if (f.empty()) return false;
  if (f.find('?') != std::string::npos && !containsAny(f, kPoliteRequests)) return false;
  std::vector<std::string> ws = words(f);
  if (anyWord(ws, kChangeVerbs)) return true;
  return anyWord(ws, kGeneralVerbs) && containsAny(f, kHomeWords);
}

}  // namespace orvane
