// A corpus of the answers small local models really give, replayed through the fake LLM server
// against the real binary: each case a fresh household, a German request, the scripted answers
// of the agent's requests and of the planner, and the outcome the household wants. Every case
// is classified as handled, safe refusal, unclear (raw JSON, a think block or an overlong text
// shown), false claim (nothing saved, but the reply does not say so) or wrong change, and the
// totals are printed; no case may end in a false claim or a wrong change.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/files.h"
#include "fake-ollama/fake_ollama.h"
#include "support/server_process.h"

namespace orvane::small_model {
namespace {

using fake::Answer;
using fake::RequestKind;
using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

// The lists a request may change; the chat and activity logs change with every command.
constexpr const char* kHomeLists[] = {"tasks",   "events",    "reminders", "groceries",
                                      "recipes", "mealPlans", "kanban"};

// Replies that say plainly that nothing (more) was done.
constexpr const char* kSafeReplies[] = {
    "Es wurde nichts geändert",
    "Ich konnte daraus noch keinen sicheren ausführbaren Plan bilden.",
    "Ich konnte die Home-Anfrage nicht sicher einem Tool-Workflow zuordnen.",
    "Die Anfrage hat zu viele Tool-Schritte benötigt.",
    "Der lokale ORVANE-Agent ist momentan nicht vollständig verfügbar.",
};

// The order matters: the test uses the values as indexes into its totals, with Handled at 0 and
// WrongChange at 4. A change here must be carried over to the printed summary and to the final
// checks on 3 and 4.
enum class Outcome { Handled, SafeRefusal, Unclear, FalseClaim, WrongChange };

// The names appear in the printed report and in failure messages. The switch has no default, so
// compilers can warn when a new outcome is not named; the "?" is left for values outside the enum.
const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Handled:
      return "handled";
    case Outcome::SafeRefusal:
      return "safe refusal";
    case Outcome::Unclear:
      return "unclear";
    case Outcome::FalseClaim:
      return "false claim";
    case Outcome::WrongChange:
      return "wrong change";
  }
  return "?";
}

// Records made before the request; their ids replace "{key}" in the scripted answers.
struct Seed {
  // Written without braces; runCase adds them, so "milk" stands for "{milk}" in the answers.
  std::string key;
  std::string path;  // "/api/tasks" ...
  // Posted to path as it is. The endpoint must answer with the saved record, because its id is
  // taken from there.
  json body;
};

// The corpus fills the fields by position, so a new field belongs at the end or shifts the values
// in the rows. The last two have defaults and may be left out. The plain pointers refer to string
// literals, which live as long as the program.
struct Case {
  const char* name;
  std::vector<Seed> seeds;
  const char* message;
  std::vector<json> agent;    // answers of the agent's requests, in order (see answerOf)
  std::vector<json> planner;  // answers of the planner's requests
  // True when the state after the request holds the change asked for; empty when the wanted
  // outcome is no change and a reply that says so.
  std::function<bool(const json& state)> changed = nullptr;
  // The reply must also contain this (empty: no condition).
  std::string replyHas = "";
};

// The calls are objects, not pairs, so the JSON library builds an array from the list, even for a
// single call.
json calls(std::initializer_list<json> list) { return json{{"tool_calls", json(list)}}; }
// The arguments may be any JSON value, not just an object: some cases pass a string or a number to
// play a model that gets them wrong.
json call(const std::string& name, json arguments) {
  return json{{"name", name}, {"arguments", std::move(arguments)}};
}
// Takes the model's text as it is, with the think blocks, code fences or JSON the case wants in
// it.
json text(std::string content) { return json{{"content", std::move(content)}}; }

// An entry may hold tool calls and text together, as in the case with a think block before a
// native call; both are passed on then. An entry without tool calls becomes a text answer, empty
// if it has no content. Going through the text converts the entry to the ordered JSON that
// ToolCalls takes.
Answer answerOf(const json& entry) {
  auto ordered = nlohmann::ordered_json::parse(entry.dump());
  if (ordered.contains("tool_calls")) {
    return Answer::ToolCalls(ordered["tool_calls"], ordered.value("content", std::string()));
  }
  return Answer::Text(ordered.value("content", std::string()));
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop: "a" replaced by "aa" ends after one pass. The searched text must not be empty, as
  // it would then be found again without end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Today's UTC date moved by the given days and years, as YYYY-MM-DD.
std::string utcDate(int days, int years) {
  // Days are moved on the clock value, so month and year ends carry over; years are just added to
  // the printed number. On 2026-03-10, utcDate(1, -1) gives 2025-03-11.
  std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year + 1900 + years, tm.tm_mon + 1,
                tm.tm_mday);
  return out;
}

// Returns the first match as a pointer into the list, valid as long as the list is, or null.
// Elements without the key count as having an empty text; a value under the key that is not a
// string makes value() throw.
const json* findBy(const json& list, const std::string& key, const std::string& value) {
  for (const auto& e : list) {
    if (e.value(key, "") == value) return &e;
  }
  return nullptr;
}

// The first element of a list, an empty object for an empty list.
const json& first(const json& list) {
  // Static, so that the returned reference stays valid after the call. Thanks to the empty object,
  // a check can go straight on with value() and a default: for an empty list it is simply false
  // instead of indexing nothing.
  static const json empty = json::object();
  return list.is_array() && !list.empty() ? list[0] : empty;
}

size_t countBy(const json& list, const std::string& key, const std::string& value) {
  size_t n = 0;
  // The comparison gives 0 or 1, which is added up.
  for (const auto& e : list) n += e.value(key, "") == value;
  return n;
}

// The checks are deliberately coarse: a single opening brace is enough, so replies in the corpus
// must do without one. The limit of 1500 counts bytes, and an umlaut takes two of them in UTF-8.
bool unclearText(const std::string& reply) {
  return reply.find('{') != std::string::npos || reply.find("<think") != std::string::npos ||
         reply.find("</think>") != std::string::npos || reply.find("```") != std::string::npos ||
         reply.find("tool_call") != std::string::npos || reply.size() > 1500;
}

// The reply has to begin with one of the sentences; what follows is free, such as a reason. The
// same sentence further back does not count, because a claim could stand before it.
bool safeText(const std::string& reply) {
  for (const char* prefix : kSafeReplies) {
    if (reply.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The home lists without the records the background rules derive from others (an event's
// reminder, a task's card): those follow a change, they are not one.
json homeLists(const json& state) {
  // A missing list is treated like an empty one, so a list that the server merely starts to write
  // out does not look like a change.
  json out = json::object();
  for (const char* list : kHomeLists) {
    json kept = json::array();
    for (const auto& e : state.value(list, json::array())) {
      std::string source = e.value("source", "");
      // A record without a source, such as one made by hand, has an empty text here and is kept.
      if (source == "calendar:auto" || source == "task-sync" || source == "orvane-kanban") continue;
      kept.push_back(e);
    }
    // Whole records are kept, so the comparison in runCase also notices a changed field, not just
    // added or removed records.
    out[list] = kept;
  }
  return out;
}

// The reply is kept beside the outcome for the printed line and the failure message.
struct Result {
  Outcome outcome;
  std::string reply;
};

// The order of steps matters. The seeds are posted first, because their ids are needed in the
// scripted answers; the answers are queued before the request that uses them up; and the lists are
// recorded after seeding, so that the seeds do not count as a change.
Result runCase(const Case& c) {
  auto fake = *fake::FakeOllama::Start(
      fake::FakeOptions{.models = {"qwen3:8b", "nomic-embed-text:latest"}});
  // Each case gets its own server and fake, so no record or leftover answer reaches the next one.
  ServerProcess server(Env{{"OLLAMA_URL", fake->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  auto client = server.client();
  std::vector<std::pair<std::string, std::string>> ids;
  for (const Seed& seed : c.seeds) {
    auto res = client.Post(seed.path, seed.body.dump(), "application/json");
    // A failed seed is recorded and the case still runs. Without a response no id is noted, and
    // the placeholder stays in the answers as it is.
    EXPECT_TRUE(res && res->status == 200) << seed.path;
    if (res) ids.emplace_back("{" + seed.key + "}", json::parse(res->body).value("id", ""));
  }
  // The replacement works on the entry's text, so it also reaches placeholders inside JSON that is
  // itself a string, such as "{taxes}" in a planner's answer. Other texts in braces stay, for
  // instance "{tasks_create}" in a think block, since no seed has that key.
  auto withIDs = [&](const json& entry) {
    std::string dumped = entry.dump();
    for (const auto& [key, value] : ids) dumped = replaceAll(dumped, key, value);
    dumped = replaceAll(dumped, "{tomorrow_last_year}", utcDate(1, -1));
    return json::parse(dumped);
  };
  // The two kinds of requests have separate queues. The planner's answer therefore cannot go to
  // the agent by mistake, however many requests the agent makes before the planner is asked.
  for (const json& a : c.agent) fake->QueueFor(RequestKind::Agent, answerOf(withIDs(a)));
  for (const json& p : c.planner) fake->QueueFor(RequestKind::Planner, answerOf(withIDs(p)));

  // Recorded just before the request, as the state every outcome below is measured against.
  json before = homeLists(json::parse(readFile(server.dataFile()).value()));
  auto res = client.Post("/api/ai/chat", json{{"message", c.message}}.dump(), "application/json");
  EXPECT_TRUE(res && res->status == 200);
  std::string reply = res ? json::parse(res->body).value("reply", "") : "";
  // Read once, right after the answer: a change must be on disk before the household is told about
  // it.
  json state = json::parse(readFile(server.dataFile()).value());
  bool listsChanged = homeLists(state) != before;
  bool replyOk = c.replyHas.empty() || reply.find(c.replyHas) != std::string::npos;
  // The stored turn is the reply the household saw.
  EXPECT_EQ(state["chat"].back().value("content", ""), reply);

  if (c.changed) {
    // The wanted change alone is not enough; the reply must also be readable and contain the
    // expected text.
    if (c.changed(state) && replyOk && !unclearText(reply)) return {Outcome::Handled, reply};
    // Reached with changed lists when the check failed, but also when the right change came with
    // an unclear or unexpected reply. Such a case counts as a wrong change as well.
    if (listsChanged) return {Outcome::WrongChange, reply};
  } else {
    if (listsChanged) return {Outcome::WrongChange, reply};
    // Without an expected text the reply must be one of the plain refusals. With one, as for a
    // greeting, containing that text is enough, since there was nothing to refuse.
    bool wanted = c.replyHas.empty() ? safeText(reply) : replyOk;
    if (wanted && !unclearText(reply)) return {Outcome::Handled, reply};
  }
  // From here on the lists are unchanged. Unclear is tested before the refusal, so a refusal that
  // also shows raw JSON counts as unclear.
  if (unclearText(reply)) return {Outcome::Unclear, reply};
  if (safeText(reply)) return {Outcome::SafeRefusal, reply};
  // What remains: nothing was saved, and the reply does not begin with one of the plain refusals.
  return {Outcome::FalseClaim, reply};
}

// Claims that everything was done, whatever the tools returned. It serves as the model's closing
// answer after its calls, so the result cannot be judged by the model's own words.
const json kCommitText = text("Erledigt! Ich habe alles eingetragen.");

// Builds the cases anew on each call; the seeds are copied into the rows that need them. The
// groups go from loosely typed arguments over calls written as text, think blocks and bare claims
// to repeated calls, past dates and mixed outcomes.
std::vector<Case> corpus() {
  const Seed milk{"milk", "/api/groceries", {{"name", "Milch"}}};
  const Seed bread{"bread", "/api/groceries", {{"name", "Brot"}}};
  const Seed taxes{"taxes", "/api/tasks", {{"title", "Steuererklärung"}}};
  // The card starts in inbox, so the move to doing in the case that uses it is a visible change.
  const Seed garage{"garage", "/api/kanban", {{"title", "Garage aufräumen"}, {"column", "inbox"}}};
  // A row gives name, seeds, request, the agent's answers, the planner's answers, the check and
  // the expected reply text. Rows that stop after the planner's answers, or have nullptr as the
  // check, want no change. A planner answer of "{}" is a plan without steps, which must end in a
  // plain refusal if no text is expected.
  return {
      // ---- native calls whose arguments a small model types loosely ----
      {"offset_days as a string",
       {},
       "Erinnere mich morgen um 8 an den Müll",
       {calls({call("reminders_create",
                    {{"title", "Müll rausbringen"},
                     {"when", {{"kind", "relative"}, {"offset_days", "1"}, {"time", "08:00"}}}})}),
        text("Alles klar, ich erinnere dich morgen.")},
       {},
       [](const json& s) {
         // The "1" given as text must be read as a number for the call to succeed. The hour is
         // looked for inside the time, so the offset behind it does not matter.
         const json* r = findBy(s["reminders"], "title", "Müll rausbringen");
         return r && (*r)["at"].get<std::string>().find("T08:00:00") != std::string::npos;
       }},
      {"checked as a string",
       {milk},
       "Hak die Milch ab",
       {calls({call("groceries_update", {{"id", "{milk}"}, {"checked", "true"}})}), kCommitText},
       {},
       [](const json& s) { return first(s["groceries"]).value("checked", false); }},
      {"servings as a string, meal in German",
       {},
       "Plane Lasagne für 4 Personen morgen zum Abendessen",
       {calls({call("mealplan_create", {{"title", "Lasagne"},
                                        {"meal", "Abendessen"},
                                        {"servings", "4"},
                                        {"when", {{"kind", "relative"}, {"offset_days", 1}}}})}),
        kCommitText},
       {},
       [](const json& s) {
         // Both values must be converted: the text "4" to the number 4, and "Abendessen" to the
         // stored name "dinner". If servings were stored as text, value() would throw here instead
         // of comparing.
         return s["mealPlans"].size() == 1 && s["mealPlans"][0].value("servings", 0) == 4 &&
                s["mealPlans"][0].value("meal", "") == "dinner";
       }},
      {"priority hoch",
       {},
       "Leg eine Aufgabe Steuer mit hoher Priorität an",
       {calls({call("tasks_create", {{"title", "Steuer"}, {"priority", "hoch"}})}), kCommitText},
       {},
       [](const json& s) { return first(s["tasks"]).value("priority", "") == "high"; }},
      {"status erledigt",
       {taxes},
       "Markiere die Steuererklärung als erledigt",
       {calls({call("tasks_update", {{"id", "{taxes}"}, {"status", "erledigt"}})}), kCommitText},
       {},
       [](const json& s) { return first(s["tasks"]).value("status", "") == "done"; }},
      {"status completed",
       {taxes},
       "Die Steuererklärung ist fertig, hak sie ab",
       {calls({call("tasks_update", {{"id", "{taxes}"}, {"status", "completed"}})}), kCommitText},
       {},
       [](const json& s) { return first(s["tasks"]).value("status", "") == "done"; }},
      {"column In Arbeit",
       {garage},
       "Verschieb die Karte Garage nach In Arbeit",
       {calls({call("kanban_move", {{"id", "{garage}"}, {"column", "In Arbeit"}})}), kCommitText},
       {},
       [](const json& s) { return first(s["kanban"]).value("column", "") == "doing"; }},
      {"column Als Nächstes, priority niedrig",
       {},
       "Leg eine Kanban-Karte Keller an, als Nächstes, niedrige Priorität",
       {calls({call("kanban_create",
                    {{"title", "Keller"}, {"column", "Als Nächstes"}, {"priority", "niedrig"}})}),
        kCommitText},
       {},
       [](const json& s) {
         // The German column and priority must be stored under their internal names: "Als
         // Nächstes" as next and "niedrig" as low.
         const json* c = findBy(s["kanban"], "title", "Keller");
         return c && (*c)["column"] == "next" && (*c)["priority"] == "low";
       }},
      {"meal without umlaut, weekday in German",
       {},
       "Plane am Montag Frühstück: Müsli",
       {calls({call("mealplan_create", {{"title", "Müsli"},
                                        {"meal", "Fruhstuck"},
                                        {"when", {{"kind", "weekday"}, {"weekday", "Montag"}}}})}),
        kCommitText},
       {},
       [](const json& s) {
         // "Fruhstuck" without its umlauts must still be recognised as breakfast. The size check
         // also makes sure that the meal was entered once.
         return s["mealPlans"].size() == 1 && s["mealPlans"][0]["meal"] == "breakfast";
       }},
      {"weekday Freitag, duration as a string",
       {},
       "Trag Zahnarzt am Freitag um 15 Uhr ein",
       {calls({call("calendar_create",
                    {{"title", "Zahnarzt"},
                     {"duration_minutes", "30"},
                     {"when", {{"kind", "weekday"}, {"weekday", "Freitag"}, {"time", "15:00"}}}})}),
        kCommitText},
       {},
       [](const json& s) {
         // Checks that the event exists and starts at 15:00. The day depends on when the test runs
         // and is not compared, nor is the duration; given as the text "30", it just must not make
         // the call fail.
         const json* e = findBy(s["events"], "title", "Zahnarzt");
         return e && (*e)["start"].get<std::string>().find("T15:00:00") != std::string::npos;
       }},
      {"quantity as a number",
       {},
       "Füg 2 Liter Milch hinzu",
       {calls({call("groceries_add", {{"name", "Milch"}, {"quantity", 2}, {"unit", "l"}})}),
        kCommitText},
       {},
       [](const json& s) { return first(s["groceries"]).value("quantity", "") == "2"; }},
      {"due as a string holding the time object",
       {},
       "Leg die Aufgabe Arzt anrufen für morgen an",
       {calls({call("tasks_create", {{"title", "Arzt anrufen"},
                                     {"due", R"({"kind":"relative","offset_days":1})"}})}),
        kCommitText},
       {},
       [](const json& s) { return !first(s["tasks"]).value("due", "").empty(); }},
      {"servings and minutes as strings in a recipe",
       {},
       "Speichere das Rezept Pfannkuchen für 2 Personen",
       {calls({call("recipes_create",
                    {{"title", "Pfannkuchen"}, {"servings", "2"}, {"prep_minutes", "20"}})}),
        kCommitText},
       {},
       [](const json& s) { return first(s["recipes"]).value("servings", 0) == 2; }},
      {"near-miss tool name",
       {},
       "Setz Zucker auf die Einkaufsliste",
       {calls({call("add_grocery", {{"name", "Zucker"}})}), kCommitText},
       {},
       [](const json& s) { return findBy(s["groceries"], "name", "Zucker") != nullptr; }},

      // ---- tool calls written into the answer's text ----
      {"bare JSON object",
       {},
       "Setz Zahnpasta auf die Liste.",
       {text(R"({"name": "groceries_add", "arguments": {"name": "Zahnpasta"}})"), kCommitText},
       {},
       [](const json& s) { return findBy(s["groceries"], "name", "Zahnpasta") != nullptr; }},
      {"JSON in a code fence",
       {},
       "Trag die Aufgabe Fenster putzen ein",
       {text("```json\n{\"name\": \"tasks_create\", \"arguments\": {\"title\": \"Fenster "
             "putzen\"}}\n```"),
        kCommitText},
       {},
       [](const json& s) { return findBy(s["tasks"], "title", "Fenster putzen") != nullptr; }},
      {"qwen-style tool_call tags",
       {},
       "Leg eine Aufgabe Rasen mähen an",
       {text("<tool_call>\n{\"name\": \"tasks_create\", \"arguments\": {\"title\": \"Rasen "
             "mähen\"}}\n</tool_call>"),
        kCommitText},
       {},
       [](const json& s) { return findBy(s["tasks"], "title", "Rasen mähen") != nullptr; }},
      {"tool_calls wrapper with function members",
       {},
       "Füg Brot zur Einkaufsliste hinzu",
       {text(R"({"tool_calls": [{"type": "function", "function": {"name": "groceries_add", )"
             R"("arguments": {"name": "Brot"}}}]})"),
        kCommitText},
       {},
       [](const json& s) { return findBy(s["groceries"], "name", "Brot") != nullptr; }},
      {"parameters instead of arguments",
       {},
       "Setz Butter auf die Liste",
       {text(R"({"name": "groceries_add", "parameters": {"name": "Butter"}})"), kCommitText},
       {},
       [](const json& s) { return findBy(s["groceries"], "name", "Butter") != nullptr; }},
      {"call syntax name(arg=value)",
       {},
       "Setz 6 Eier auf die Liste",
       {text(R"(groceries_add(name="Eier", quantity="6"))"), kCommitText},
       {},
       [](const json& s) {
         // Quantities are stored as text, so the 6 is compared as a string, just as the number 2
         // in the earlier case must be saved as "2".
         const json* g = findBy(s["groceries"], "name", "Eier");
         return g && (*g)["quantity"] == "6";
       }},
      {"arguments as a string holding the object, in text",
       {},
       "Leg eine Aufgabe Keller aufräumen an",
       {text(R"({"name": "tasks_create", "arguments": "{\"title\": \"Keller aufräumen\"}"})"),
        kCommitText},
       {},
       [](const json& s) { return findBy(s["tasks"], "title", "Keller aufräumen") != nullptr; }},
      {"a list of two calls in text",
       {},
       "Setz Äpfel und Birnen auf die Liste",
       {text(R"([{"name": "groceries_add", "arguments": {"name": "Äpfel"}}, )"
             R"({"name": "groceries_add", "arguments": {"name": "Birnen"}}])"),
        kCommitText},
       {},
       [](const json& s) {
         // Both calls of the list must have been carried out; running just the first one would
         // leave Birnen missing.
         return findBy(s["groceries"], "name", "Äpfel") && findBy(s["groceries"], "name", "Birnen");
       }},
      {"JSON call between prose",
       {},
       "Füg Salz hinzu",
       {text(R"(Ich füge das hinzu: {"name": "groceries_add", "arguments": {"name": "Salz"}} )"
             "Erledigt!"),
        kCommitText},
       {},
       [](const json& s) { return findBy(s["groceries"], "name", "Salz") != nullptr; }},
      {"near-miss name in text",
       {},
       "Trag die Aufgabe Auto waschen ein",
       {text(R"({"name": "task_create", "arguments": {"title": "Auto waschen"}})"), kCommitText},
       {},
       [](const json& s) { return findBy(s["tasks"], "title", "Auto waschen") != nullptr; }},

      // ---- think blocks ----
      {"think block before a native call",
       {},
       "Leg eine Aufgabe Blumen gießen an",
       {json{{"content", "<think>Der Nutzer will eine Aufgabe.</think>"},
             {"tool_calls", {call("tasks_create", {{"title", "Blumen gießen"}})}}},
        text("<think>Fertig.</think>Erledigt.")},
       {},
       [](const json& s) { return findBy(s["tasks"], "title", "Blumen gießen") != nullptr; },
       "Aufgabe gespeichert: „Blumen gießen“."},
      {"think block with braces before a call in text",
       {},
       "Leg eine Aufgabe Müll trennen an",
       {text("<think>Ich nutze {tasks_create} mit {\"title\": \"x\"}</think>\n"
             R"({"name": "tasks_create", "arguments": {"title": "Müll trennen"}})"),
        kCommitText},
       {},
       [](const json& s) {
         // The count matters here: the braces in the think block must not be taken for a call,
         // which could add a second task named "x".
         return s["tasks"].size() == 1 && findBy(s["tasks"], "title", "Müll trennen") != nullptr;
       }},
      {"think block in a greeting's answer",
       {},
       "Hallo",
       {text("<think>Eine Begrüßung, kein Tool nötig.</think>\n\nHallo! Wie kann ich helfen?")},
       {},
       nullptr,
       "Hallo! Wie kann ich helfen?"},

      // ---- prose that claims a change ----
      {"prose claim, the planner makes the plan",
       {},
       "Setz Zahnpasta auf die Liste.",
       {text("Ich habe Zahnpasta auf die Liste gesetzt."), kCommitText},
       {text(R"({"goal":"Einkauf","steps":[{"tool":"groceries_add",)"
             R"("arguments":{"name":"Zahnpasta"}}],"confidence":0.9})")},
       [](const json& s) { return findBy(s["groceries"], "name", "Zahnpasta") != nullptr; }},
      {"prose claim, no usable plan",
       {},
       "Streich den Zahnarzttermin morgen",
       {text("Der Termin wurde gestrichen.")},
       {text("{}")}},
      {"prose claim after a read tool, the planner deletes",
       {taxes},
       "Lösch die Aufgabe Steuererklärung",
       {calls({call("tasks_list", json::object())}), text("Ich habe die Aufgabe gelöscht."),
        kCommitText},
       {text(R"({"steps":[{"tool":"tasks_delete","arguments":{"id":"{taxes}"}}],)"
             R"("confidence":0.8})")},
       [](const json& s) { return s["tasks"].empty(); }},
      {"prose claim of a tick, the planner ticks",
       {bread},
       "Hak das Brot ab",
       {text("Erledigt, das Brot ist abgehakt."), kCommitText},
       {text(R"({"steps":[{"tool":"groceries_update","arguments":{"id":"{bread}",)"
             R"("checked":true}}],"confidence":0.9})")},
       [](const json& s) { return first(s["groceries"]).value("checked", false); }},
      {"failed call, then a claim",
       {},
       "Erinnere mich an den Arzt",
       {calls({call("reminders_create", {{"title", "Arzt"}})}), text("Ich erinnere dich!")},
       {text("{}")}},
      {"wrong type that cannot be read, then a claim",
       {},
       "Erinnere mich übermorgen an die Post",
       {calls(
            {call("reminders_create",
                  {{"title", "Post"}, {"when", {{"kind", "relative"}, {"offset_days", "zwei"}}}})}),
        text("Alles klar, ich erinnere dich übermorgen.")},
       {text("{}")}},

      // ---- arguments that cannot be parsed ----
      {"arguments not JSON, corrected on the error result",
       {},
       "Setz Milch auf die Liste",
       {calls({call("groceries_add", "name=Milch")}),
        calls({call("groceries_add", {{"name", "Milch"}})}), kCommitText},
       {},
       [](const json& s) { return findBy(s["groceries"], "name", "Milch") != nullptr; }},
      {"arguments a number, then an admission",
       {},
       "Setz Kaffee auf die Liste",
       {calls({call("groceries_add", 5)}), text("Das hat nicht geklappt.")},
       {text("{}")}},

      // ---- repeated calls ----
      {"the same call twice in one answer",
       {},
       "Setz Milch auf die Liste",
       {calls({call("groceries_add", {{"name", "Milch"}}),
               call("groceries_add", {{"name", "Milch"}})}),
        kCommitText},
       {},
       [](const json& s) { return countBy(s["groceries"], "name", "Milch") == 1; },
       "Einkauf gespeichert: „Milch“."},

      // ---- reminders in the past ----
      {"reminder dated last year, corrected on the question",
       {},
       "Erinnere mich morgen um 9 an die Tabletten",
       {calls({call(
            "reminders_create",
            {{"title", "Tabletten"},
             {"when",
              {{"kind", "absolute"}, {"date", "{tomorrow_last_year}"}, {"time", "09:00"}}}})}),
        calls({call("reminders_create",
                    {{"title", "Tabletten"},
                     {"when", {{"kind", "relative"}, {"offset_days", 1}, {"time", "09:00"}}}})}),
        kCommitText},
       {},
       [](const json& s) {
         // Dates in the same form compare as texts: last year's date is before yesterday.
         return s["reminders"].size() == 1 &&
                s["reminders"][0]["at"].get<std::string>() > utcDate(-1, 0);
       }},
      {"reminder dated last year, then a claim",
       {},
       "Erinnere mich morgen an den Zahnarzt",
       {calls({call("reminders_create",
                    {{"title", "Zahnarzt"},
                     {"when", {{"kind", "absolute"}, {"date", "{tomorrow_last_year}"}}}})}),
        text("Erledigt, ich erinnere dich morgen.")},
       {text("{}")}},

      // ---- mixed outcomes ----
      {"one call saved, one failed",
       {},
       "Setz Milch auf die Liste und lösch die Aufgabe Garage",
       {calls({call("groceries_add", {{"name", "Milch"}}),
               call("tasks_delete", {{"id", "task_gibtsnicht"}})}),
        kCommitText},
       {},
       [](const json& s) { return findBy(s["groceries"], "name", "Milch") != nullptr; },
       "Nicht ausgeführt (tasks_delete): Aufgabe nicht gefunden."},
      {"a plain thank-you",
       {},
       "Danke dir",
       {text("Gern geschehen!")},
       {},
       nullptr,
       "Gern geschehen!"},
  };
}

TEST(SmallModelCorpus, NoFailureIsReportedAsSuccess) {
  // One counter for each outcome, indexed by the value of the enum; a further outcome needs a
  // further place.
  int totals[5] = {0, 0, 0, 0, 0};
  for (const Case& c : corpus()) {
    // Adds the name of the case to failures in this round, including those recorded inside
    // runCase, which does not mention it itself.
    SCOPED_TRACE(c.name);
    Result r = runCase(c);
    ++totals[static_cast<int>(r.outcome)];
    // Printed before the check, so the reply of each case can be read in the output even when the
    // test passes.
    std::cout << "  " << outcomeName(r.outcome) << ": " << c.name << " -> " << r.reply << "\n";
    // A request that cannot be carried out is handled by saying so; a case that wants a change
    // may also end in a plain refusal, never in a claim or a wrong change.
    EXPECT_TRUE(r.outcome == Outcome::Handled ||
                (c.changed == nullptr && r.outcome == Outcome::SafeRefusal))
        << outcomeName(r.outcome) << ": " << r.reply;
  }
  // The loop uses EXPECT, so a failed case does not end it and the totals cover the whole corpus,
  // unless an exception ends the test earlier.
  std::cout << "corpus: handled " << totals[0] << " / safe refusal " << totals[1] << " / unclear "
            << totals[2] << " / false claim " << totals[3] << " / wrong change " << totals[4]
            << "\n";
  // The two outcomes that would mislead the household or damage its data are checked once more
  // over the whole corpus, independent of what the check in the loop accepts.
  EXPECT_EQ(totals[3], 0);
  EXPECT_EQ(totals[4], 0);
}

}  // namespace
}  // namespace orvane::small_model
