/*
 * Builds the fixed catalogue of tools offered to the model and the registry that looks names up in
 * it. The registry's constructor derives its name list, its lookup and its pointers to the
 * parameter schemas from that one catalogue. It then compares the catalogue with the table of
 * operations in both directions and aborts the process on a mismatch, so a new tool needs an entry
 * on both sides. After construction the functions here only read the registry or copy out of it.
 */
#include "tools/registry.h"

#include <cstdio>
#include <cstdlib>

#include "tools/schema.h"

namespace orvane {

namespace {

using schema::boolean;
using schema::enumOf;
using schema::integer;
using schema::obj;
using schema::properties;
using schema::str;
using schema::temporalSchema;
using schema::TimeObject;

ToolDefinition toolDef(std::string name, std::string description, json::Value parameters) {
  ToolDefinition def;
  def.Function.Name = std::move(name);
  def.Function.Description = std::move(description);
  def.Function.Parameters = std::move(parameters);
  return def;
}

// For tools that act on exactly one stored record: the schema has the single member "id" and
// requires it, so the callers differ only in the description shown to the model.
json::Value idOnly(std::string_view description) {
  return obj(properties({{"id", str(description)}}), {"id"});
}

// schema.cpp maps other words onto these exact spellings, for instance "hoch" to "high", and
// ignores a word whose target is not in the enum, so a value renamed here must be renamed in the
// word table too. The vectors are filled during static initialisation, so no static initialiser of
// another source file may build the catalogue.
const std::vector<std::string> kPriorities = {"low", "normal", "high"};
const std::vector<std::string> kMeals = {"breakfast", "lunch", "dinner", "snack"};
const std::vector<std::string> kColumns = {"inbox", "next", "doing", "waiting", "done"};

}  // namespace

std::vector<ToolDefinition> buildToolCatalogue() {
  // The two forms differ only in a description. Whether a call must carry the member is decided by
  // the required names passed to obj, so a tool that needs the time has to list "when" there as
  // well.
  const auto whenRequired = [] { return temporalSchema(TimeObject::Required); };
  const auto whenOptional = [] { return temporalSchema(TimeObject::Optional); };
  // The value "all" is a filter, not a column a card can be in, so it goes into a copy:
  // kanban_list offers six values, kanban_create and kanban_move the five real ones.
  std::vector<std::string> columnsOrAll = kColumns;
  columnsOrAll.push_back("all");

  // The item schema of the list in recipes_create. coerceArguments walks into it too, so a
  // quantity sent as the number 2 is turned into the text "2". Only the name is required.
  json::Value ingredient = obj(
      properties({{"name", str("Zutat")}, {"quantity", str("Menge")}, {"unit", str("Einheit")}}),
      {"name"});

  std::vector<ToolDefinition> defs;
  // Takes no arguments, so obj() gives an empty property map and no "required". It is the one name
  // the constructor accepts without an operation.
  defs.push_back(toolDef("system_get_time",
                         "Liefert die aktuelle lokale Serverzeit und Zeitzone. Nutze dieses Tool, "
                         "wenn du Zeitbezüge prüfen musst.",
                         obj()));
  defs.push_back(toolDef(
      "calendar_list",
      "Liest Kalendertermine. Nutze es vor update/delete, wenn die konkrete ID nicht sicher "
      "bekannt ist.",
      obj(properties({{"query", str("Optionaler Titel-/Suchtext")},
                      {"when", whenOptional()},
                      {"limit", integer("Maximale Treffer, Standard 20", 1, 50)}}))));
  // The description keeps date arithmetic away from the model: "morgen" is sent as kind relative
  // with offset_days 1, not as a date. The duration is offered up to 1440 minutes, which is one
  // full day.
  defs.push_back(toolDef(
      "calendar_create",
      "Erstellt genau einen Kalendertermin. Relative Tage/Wochentage NICHT selbst ausrechnen, "
      "sondern symbolisch in when übergeben.",
      obj(properties(
              {{"title", str("Kurzer Termintitel")},
               {"when", whenRequired()},
               {"duration_minutes", integer("Dauer in Minuten; bei ganztägig weglassen", 1, 1440)},
               {"location", str("Ort")},
               {"notes", str("Notizen")}}),
          {"title", "when"})));
  // Only "id" is required here and in the other update tools, so the model can send just the
  // members it wants to change.
  defs.push_back(
      toolDef("calendar_update", "Ändert einen vorhandenen Kalendertermin anhand seiner ID.",
              obj(properties({{"id", str("Event-ID aus calendar_list/create")},
                              {"title", str("Neuer Titel")},
                              {"when", whenOptional()},
                              {"duration_minutes", integer("Neue Dauer in Minuten", 1, 1440)},
                              {"location", str("Neuer Ort")},
                              {"notes", str("Neue Notizen")}}),
                  {"id"})));
  defs.push_back(toolDef("calendar_delete",
                         "Löscht exakt einen Kalendertermin anhand seiner ID. Bei unklarem Ziel "
                         "zuerst calendar_list verwenden.",
                         idOnly("Event-ID")));
  // The filter has "all", which the status of tasks_update lacks: "alle" is read as "all" here but
  // stays "alle" there, since a word maps only into an enum that holds its value.
  defs.push_back(toolDef("tasks_list", "Liest Aufgaben.",
                         obj(properties({{"status", enumOf("Filter", {"open", "done", "all"})},
                                         {"query", str("Optionaler Suchtext")},
                                         {"limit", integer("Maximale Treffer", 1, 50)}}))));
  defs.push_back(toolDef("tasks_create", "Erstellt eine Aufgabe, keinen Kalendertermin.",
                         obj(properties({{"title", str("Aufgabentitel")},
                                         {"notes", str("Notizen")},
                                         {"due", whenOptional()},
                                         {"priority", enumOf("Priorität", kPriorities)}}),
                             {"title"})));
  defs.push_back(toolDef("tasks_update",
                         "Ändert oder erledigt eine vorhandene Aufgabe anhand ihrer ID.",
                         obj(properties({{"id", str("Task-ID")},
                                         {"title", str("Neuer Titel")},
                                         {"notes", str("Neue Notizen")},
                                         {"due", whenOptional()},
                                         {"priority", enumOf("Priorität", kPriorities)},
                                         {"status", enumOf("Status", {"open", "done"})}}),
                             {"id"})));
  defs.push_back(
      toolDef("tasks_delete", "Löscht exakt eine Aufgabe anhand ihrer ID.", idOnly("Task-ID")));
  // The member "done" has three states: remindersList filters only when it is present, and leaving
  // it out returns both kinds. A missing limit counts as 20 there.
  defs.push_back(
      toolDef("reminders_list", "Liest offene oder erledigte Erinnerungen.",
              obj(properties({{"done", boolean("Optional: true nur erledigte, false nur offene")},
                              {"limit", integer("Maximale Treffer", 1, 50)}}))));
  // remindersCreate checks title and when itself as well, so dropping either from the required
  // names here would not make it optional in the operation.
  defs.push_back(toolDef(
      "reminders_create", "Erstellt eine explizite Erinnerung.",
      obj(properties(
              {{"title", str("Titel")}, {"when", whenRequired()}, {"notes", str("Notizen")}}),
          {"title", "when"})));
  defs.push_back(toolDef("reminders_delete", "Löscht eine Erinnerung anhand ihrer ID.",
                         idOnly("Reminder-ID")));
  defs.push_back(toolDef(
      "groceries_list", "Liest die Einkaufsliste.",
      obj(properties({{"checked", boolean("Optionaler Filter für erledigt/nicht erledigt")}}))));
  defs.push_back(toolDef("groceries_add", "Fügt einen Artikel zur Einkaufsliste hinzu.",
                         obj(properties({{"name", str("Artikel")},
                                         {"quantity", str("Menge als Text/Zahl")},
                                         {"unit", str("Einheit")},
                                         {"category", str("Kategorie")}}),
                             {"name"})));
  defs.push_back(toolDef("groceries_update", "Ändert oder hakt einen Einkaufsartikel ab.",
                         obj(properties({{"id", str("Grocery-ID")},
                                         {"name", str("Name")},
                                         {"quantity", str("Menge")},
                                         {"unit", str("Einheit")},
                                         {"category", str("Kategorie")},
                                         {"checked", boolean("Erledigt")}}),
                             {"id"})));
  defs.push_back(toolDef("groceries_remove", "Entfernt einen Einkaufsartikel anhand seiner ID.",
                         idOnly("Grocery-ID")));
  defs.push_back(toolDef("recipes_search",
                         "Sucht vorhandene Rezepte. Nutze es vor mealplan_create, wenn der Nutzer "
                         "ein bekanntes Rezept/Dish meint.",
                         obj(properties({{"query", str("Rezept-/Gerichtname")},
                                         {"limit", integer("Maximale Treffer", 1, 20)}}),
                             {"query"})));
  defs.push_back(toolDef("recipes_get",
                         "Liest ein Rezept mit Zutaten und Schritten anhand seiner ID.",
                         idOnly("Recipe-ID")));
  // There is no builder for arrays, so both list schemas are written out with the "type" and
  // "items" keys that coerceValue reads. Without "items" the entries would pass through
  // unconverted.
  defs.push_back(toolDef(
      "recipes_create", "Speichert ein neues Rezept.",
      obj(properties({{"title", str("Rezeptname")},
                      {"description", str("Beschreibung")},
                      {"servings", integer("Portionen", 1, 100)},
                      {"prep_minutes", integer("Zubereitungszeit", 0, 1440)},
                      {"ingredients", json::Value{{"type", "array"}, {"items", ingredient}}},
                      {"steps", json::Value{{"type", "array"},
                                            {"items", json::Value{{"type", "string"}}}}}}),
          {"title"})));
  defs.push_back(toolDef("mealplan_list",
                         "Liest die Essensplanung, optional für einen Tag oder Mahlzeit.",
                         obj(properties({{"when", whenOptional()},
                                         {"meal", enumOf("Mahlzeit", kMeals)},
                                         {"limit", integer("Maximale Treffer", 1, 50)}}))));
  defs.push_back(toolDef(
      "mealplan_create",
      "Plant ein Essen. Relative Tage/Wochentage symbolisch in when übergeben. recipe_id nur "
      "verwenden, wenn es aus recipes_search/get stammt.",
      obj(properties({{"title", str("Gerichtname")},
                      {"when", whenRequired()},
                      {"meal", enumOf("Mahlzeit", kMeals)},
                      {"recipe_id", str("Optionale vorhandene Recipe-ID")},
                      {"servings", integer("Portionen", 1, 100)},
                      {"notes", str("Notizen")}}),
          {"title", "when", "meal"})));
  defs.push_back(
      toolDef("mealplan_update",
              "Verschiebt oder ändert einen vorhandenen Essensplan-Eintrag anhand seiner ID.",
              obj(properties({{"id", str("MealPlan-ID")},
                              {"title", str("Neuer Gerichtname")},
                              {"when", whenOptional()},
                              {"meal", enumOf("Mahlzeit", kMeals)},
                              {"recipe_id", str("Recipe-ID")},
                              {"servings", integer("Portionen", 1, 100)},
                              {"notes", str("Notizen")}}),
                  {"id"})));
  defs.push_back(toolDef("mealplan_delete", "Löscht einen Essensplan-Eintrag anhand seiner ID.",
                         idOnly("MealPlan-ID")));
  defs.push_back(toolDef("kanban_list", "Liest Kanban-Karten.",
                         obj(properties({{"column", enumOf("Spalte", columnsOrAll)}}))));
  defs.push_back(toolDef("kanban_create", "Erstellt eine manuelle Kanban-Karte.",
                         obj(properties({{"title", str("Titel")},
                                         {"notes", str("Notizen")},
                                         {"column", enumOf("Spalte", kColumns)},
                                         {"priority", enumOf("Priorität", kPriorities)}}),
                             {"title"})));
  defs.push_back(toolDef(
      "kanban_move",
      "Verschiebt eine Kanban-Karte anhand ihrer ID und schützt sie als "
      "manuellen Override vor KI-Umsortierung.",
      obj(properties({{"id", str("Kanban-ID")}, {"column", enumOf("Zielspalte", kColumns)}}),
          {"id", "column"})));
  defs.push_back(
      toolDef("kanban_delete", "Löscht eine Kanban-Karte anhand ihrer ID.", idOnly("Kanban-ID")));
  defs.push_back(toolDef(
      "rag_search",
      "Sucht semantisch in lokal indexierten Dokumenten. Nur für Dokumentwissen verwenden.",
      obj(properties({{"query", str("Suchfrage")}, {"limit", integer("Maximale Treffer", 1, 10)}}),
          {"query"})));
  return defs;
}

// Copies the names, so the result does not depend on how long the definitions live. Nothing is
// sorted or removed: index i here is index i in defs.
std::vector<std::string> toolNames(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const auto& def : defs) names.push_back(def.Function.Name);
  return names;
}

// Members are initialised in the order registry.h declares them, not the order written here, so
// defs_ must stay declared before names_, which is computed from it. The body fills the lookups
// before the checks, because the first check calls Has.
toolRegistry::toolRegistry(ToolDeps deps)
    : deps_(deps),
      defs_(buildToolCatalogue()),
      names_(toolNames(defs_)),
      operations_(builtinToolOperations()) {
  for (const auto& name : names_) known_[name] = true;
  // The pointers lead into this object's own defs_. That vector is const and never reallocates, so
  // they stay valid for as long as the registry lives, but not beyond.
  for (const auto& def : defs_) parameters_[def.Function.Name] = &def.Function.Parameters;
  for (const auto& [name, op] : operations_) {
    if (!Has(name)) {
      // A registration under a name the model is never offered is a programming error.
      std::fprintf(stderr, "tool operation without catalogue entry: %s\n", name.c_str());
      std::abort();
    }
  }
  // The opposite direction: each of the 27 names other than system_get_time needs an operation.
  // Without this check a tool could be offered to the model with nothing to run it.
  for (const auto& name : names_) {
    if (name != "system_get_time" && !operations_.contains(name)) {
      std::fprintf(stderr, "catalogue entry without tool operation: %s\n", name.c_str());
      std::abort();
    }
  }
}

std::vector<ToolDefinition> toolRegistry::Definitions() const { return defs_; }

bool toolRegistry::Has(std::string_view name) const {
  // A lookup with operator[] would insert a missing name and so change a map that several threads
  // may be reading; find leaves it untouched.
  auto it = known_.find(std::string(name));
  return it != known_.end() && it->second;
}

std::unique_ptr<toolRegistry> newToolRegistry(ToolDeps deps) {
  return std::make_unique<toolRegistry>(deps);
}

// Mode keeps its default "native-tools" and maxSteps is passed on as given. Tools is a copy, so
// the answer may outlive the registry.
AgentToolList agentToolList(const toolRegistry& registry, std::int64_t maxSteps) {
  AgentToolList out;
  out.MaxSteps = maxSteps;
  out.Tools = registry.Definitions();
  return out;
}

}  // namespace orvane
