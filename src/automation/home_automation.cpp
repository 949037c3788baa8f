#include "automation/home_automation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/background.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/strings.h"
#include "store/field_rules.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

constexpr std::string_view kGrocerySourcePrefix = "mealplan:auto:";
constexpr std::string_view kReminderSource = "calendar:auto";
constexpr std::string_view kTaskCardSource = "task-sync";
constexpr int kGroceryWindowDays = 8;
constexpr std::chrono::seconds kReminderHorizon{3'888'000};  // 45 days
constexpr std::chrono::minutes kReminderLead{30};
constexpr std::chrono::hours kAllDayReminderHour{9};

// Reads a quantity as a number; a decimal comma counts as a point. Infinities and NaN are not
// amounts and stay text.
std::optional<double> readQuantity(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), ',', '.');
  const char* begin = s.data();
  const char* end = begin + s.size();
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && (*begin == '-' || *begin == '+')) return std::nullopt;
  }
  if (begin == end) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Plain decimal notation, shortest form that reads back to the same value, no exponent.
std::string writeQuantity(double v) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string groceryKey(const Ingredient& ingredient) {
  return normalizeTask(trimSpace(ingredient.Name)) + "|" + unicodeLower(trimSpace(ingredient.Unit));
}

struct WantedGrocery {
  std::string key;
  std::string name;
  std::string qty;
  std::string unit;
};

}  // namespace

std::string scaleQuantity(std::string_view q, double f) {
  std::string_view trimmed = trimSpace(q);
  if (trimmed.empty() || f == 1) return std::string(trimmed);
  auto v = readQuantity(trimmed);
  if (!v) return std::string(trimmed);
  return writeQuantity(*v * f);
}

std::string mergeQuantity(std::string_view a, std::string_view b) {
  auto x = readQuantity(a);
  auto y = readQuantity(b);
  if (x && y) return writeQuantity(*x + *y);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{} + {}", a, b);
}

namespace {

// The rules on a draft inside a change; each returns its number of changes. They read the lists
// they do not change through a const reference, so that those stay shared (see CowList).
int groceryRule(const AutomationDeps& deps, State& s) {
  const State& read = s;
  auto today = localDate(nowOf(deps.clock), deps.timezone);
  std::string first_day = formatDate(today);
  std::string last_day =
      formatDate(date::year_month_day(date::sys_days(today) + date::days(kGroceryWindowDays)));
  std::string now = Store::Now(deps.clock);
  int changes = 0;
  {
    std::unordered_map<std::string, const Recipe*> recipes;
    for (const auto& r : read.Recipes) recipes[r.ID] = &r;

    std::vector<WantedGrocery> wanted;
    std::unordered_map<std::string, size_t> wanted_index;
    for (const auto& meal : read.MealPlans) {
      if (meal.Date < first_day || meal.Date > last_day || meal.RecipeID.empty()) continue;
      auto found = recipes.find(meal.RecipeID);
      if (found == recipes.end()) continue;
      const Recipe& recipe = *found->second;
      if (!recipe.Ingredients) continue;
      double factor = 1;
      if (meal.Servings >= 1 && recipe.Servings >= 1) {
        factor = static_cast<double>(meal.Servings) / static_cast<double>(recipe.Servings);
      }
      for (const auto& ingredient : *recipe.Ingredients) {
        std::string_view name = trimSpace(ingredient.Name);
        if (name.empty()) continue;
        std::string key = groceryKey(ingredient);
        std::string qty = scaleQuantity(ingredient.Quantity, factor);
        auto at = wanted_index.find(key);
        if (at != wanted_index.end()) {
          auto& entry = wanted[at->second];
          entry.qty = mergeQuantity(entry.qty, qty);
        } else {
          wanted_index.emplace(key, wanted.size());
          wanted.push_back({key, std::string(name), std::move(qty), ingredient.Unit});
        }
      }
    }

    // Managed items by key; of duplicates only the last one survives (dropped uncounted).
    std::vector<GroceryItem> manual;
    std::vector<std::optional<GroceryItem>> managed;
    std::unordered_map<std::string, size_t> managed_index;
    for (const auto& item : read.Groceries) {
      if (!item.AIManaged || !hasPrefix(item.Source, kGrocerySourcePrefix)) {
        manual.push_back(item);
        continue;
      }
      std::string key = item.Source.substr(kGrocerySourcePrefix.size());
      auto at = managed_index.find(key);
      if (at != managed_index.end()) managed[at->second].reset();
      managed_index[key] = managed.size();
      managed.push_back(item);
    }

    std::vector<GroceryItem> created;
    for (const auto& want : wanted) {
      auto at = managed_index.find(want.key);
      if (at != managed_index.end()) {
        GroceryItem& item = *managed[at->second];
        // An item that already is as wanted keeps its time stamp: a run that finds nothing to
        // change leaves the list (and the file) as it was.
        if (item.Quantity != want.qty || item.Unit != want.unit || item.Name != want.name) {
          item.Name = want.name;
          item.Quantity = want.qty;
          item.Unit = want.unit;
          item.UpdatedAt = now;
          ++changes;
        }
        continue;
      }
      GroceryItem item;
      item.ID = id("grocery_ai", deps.clock);
      item.Name = want.name;
      item.Quantity = want.qty;
      item.Unit = want.unit;
      item.Category = "Essensplan";
      item.Checked = false;
      item.Source = std::string(kGrocerySourcePrefix) + want.key;
      item.AIManaged = true;
      item.CreatedAt = now;
      item.UpdatedAt = now;
      created.push_back(std::move(item));
      ++changes;
    }

    std::vector<GroceryItem> next = std::move(manual);
    for (auto& slot : managed) {
      if (!slot) continue;
      std::string key = slot->Source.substr(kGrocerySourcePrefix.size());
      if (!wanted_index.contains(key)) {
        ++changes;  // its meals left the window or lost their recipe
        continue;
      }
      next.push_back(std::move(*slot));
    }
    for (auto& item : created) next.push_back(std::move(item));
    // Equal lists are handed the old elements back by the store, so rebuilding costs no save.
    if (!(read.Groceries == next)) s.Groceries = std::move(next);
  }
  return changes;
}

int reminderRule(const AutomationDeps& deps, State& s) {
  const State& read = s;
  const SysTime now_time = nowOf(deps.clock);
  const SysTime horizon = now_time + kReminderHorizon;
  std::string now = Store::Now(deps.clock);
  int changes = 0;
  {
    auto managedEventReminder = [](const Reminder& r) {
      return r.AIManaged && r.LinkedType == "event";
    };
    std::unordered_set<std::string> event_ids;
    for (const auto& e : read.Events) event_ids.insert(e.ID);
    changes += static_cast<int>(erase_if(s.Reminders, [&](const Reminder& r) {
      return managedEventReminder(r) && !event_ids.contains(r.LinkedID);
    }));

    std::unordered_map<std::string, size_t> by_event;
    for (size_t i = 0; i < read.Reminders.size(); ++i) {
      if (managedEventReminder(read.Reminders[i])) by_event[read.Reminders[i].LinkedID] = i;
    }

    for (const auto& event : read.Events) {
      auto start = parseEventTime(deps.timezone, event);
      if (!start || *start < now_time || *start > horizon) continue;
      SysTime at = *start - kReminderLead;
      if (event.AllDay) {
        auto day = localDate(*start, deps.timezone);
        at = zonedTime(date::local_days(day) + kAllDayReminderHour, deps.timezone);
      }
      std::string title = "Termin: " + event.Title;
      std::string at_text = formatRFC3339(at, deps.timezone);

      auto found = by_event.find(event.ID);
      if (found != by_event.end()) {
        const Reminder& current = read.Reminders[found->second];
        // A reminder ticked after its time came (the household acted on its alert) stays
        // done; reopening it would sound it again every run until the event starts.
        const bool reopen = current.Done && (at > now_time || current.At != at_text);
        if (current.Title != title || current.At != at_text || current.Notes != event.Location ||
            reopen) {
          Reminder& r = s.Reminders[found->second];
          const Reminder before = r;
          r.Title = title;
          r.At = at_text;
          r.Notes = event.Location;
          if (reopen) r.Done = false;
          r.UpdatedAt = now;
          settleReminderNotice(before, r);
          ++changes;
        }
        continue;
      }
      Reminder r;
      r.ID = id("rem_ai", deps.clock);
      r.Title = std::move(title);
      r.At = std::move(at_text);
      r.Notes = event.Location;
      r.Done = false;
      r.LinkedType = "event";
      r.LinkedID = event.ID;
      r.Source = kReminderSource;
      r.AIManaged = true;
      r.CreatedAt = now;
      r.UpdatedAt = now;
      s.Reminders.push_back(std::move(r));
      by_event[event.ID] = s.Reminders.size() - 1;
      ++changes;
    }
  }
  return changes;
}

// The card rule over some of the tasks and cards: those at task_at and card_at (indexes in list
// order), which hold every task and every card of the task ids concerned. What it does for those
// ids is what the rule over all tasks and cards does for them.
int cardRuleOver(const AutomationDeps& deps, State& s, const std::vector<size_t>& task_at,
                 const std::vector<size_t>& card_at) {
  const State& read = s;
  std::string now = Store::Now(deps.clock);
  int changes = 0;
  {
    // The rule runs in every change of the tasks or cards and scans every task: the look-ups
    // hold views of ids instead of copies.
    // New cards wait in `created` until the scan is done, so that the views of the existing
    // cards' task ids stay valid; by_task indexes both (created ones after the existing ones).
    // A card linked to a task that no longer exists is removed after the scan: the scan cannot
    // reach it, as no task has its id.
    struct Link {
      size_t card;
      bool task_exists = false;
    };
    // The views point into the task ids of the cards as the rule found them: a changed card
    // keeps its task id, and if the first change copies the list (it was shared), the elements
    // the views point into stay alive in the version the change started from.
    const CowList<KanbanCard>& cards = read.Kanban;
    const size_t existing = cards.size();
    std::vector<KanbanCard> created;
    std::unordered_map<std::string_view, Link> by_task;
    by_task.reserve(card_at.size() + 16);
    for (size_t i : card_at) {
      if (!cards[i].TaskID.empty()) by_task[cards[i].TaskID] = Link{i};
    }

    for (size_t task_index : task_at) {
      const Task& task = read.Tasks[task_index];
      // A card can only be linked through a non-empty id; without this, a task lacking an id
      // would get a new card on every run.
      if (task.ID.empty()) continue;
      const bool done = task.Status == "done";
      std::string priority = normalizePriority(task.Priority);
      auto found = by_task.find(task.ID);
      if (found != by_task.end()) {
        found->second.task_exists = true;
        const size_t at = found->second.card;
        const KanbanCard& current = at < existing ? read.Kanban[at] : created[at - existing];
        if (!current.AIManaged) continue;
        std::string_view target =
            done ? "done" : (current.Column == "done" ? "next" : std::string_view(current.Column));
        if (current.Title != task.Title || current.Priority != priority ||
            current.Due != task.Due || current.Column != target) {
          KanbanCard& card = at < existing ? s.Kanban[at] : created[at - existing];
          const std::string column(target);
          card.Title = task.Title;
          card.Priority = priority;
          card.Due = task.Due;
          card.Column = column;
          card.UpdatedAt = now;
          ++changes;
        }
        continue;
      }
      if (done) continue;
      KanbanCard card;
      card.ID = id("card_ai", deps.clock);
      card.Title = task.Title;
      card.Notes = task.Notes;
      card.Column = "next";
      card.Priority = priority;
      card.Due = task.Due;
      card.TaskID = task.ID;
      card.Source = kTaskCardSource;
      card.AIManaged = true;
      card.Confidence = std::max(task.Confidence, 0.9);
      card.CreatedAt = now;
      card.UpdatedAt = now;
      created.push_back(std::move(card));
      by_task[task.ID] = Link{existing + created.size() - 1, true};
      ++changes;
    }
    std::unordered_set<std::string_view> orphaned;
    for (const auto& [task_id, link] : by_task) {
      if (!link.task_exists) orphaned.insert(task_id);
    }
    if (!orphaned.empty()) {
      std::vector<std::string> gone(orphaned.begin(), orphaned.end());  // views die with the cards
      std::unordered_set<std::string_view> gone_ids(gone.begin(), gone.end());
      changes += static_cast<int>(erase_if(s.Kanban, [&](const KanbanCard& c) {
        return c.AIManaged && gone_ids.contains(c.TaskID);
      }));
    }
    for (auto& card : created) s.Kanban.push_back(std::move(card));
  }
  return changes;
}

std::vector<size_t> allIndexes(size_t n) {
  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

int cardRule(const AutomationDeps& deps, State& s) {
  return cardRuleOver(deps, s, allIndexes(s.Tasks.size()), allIndexes(s.Kanban.size()));
}

// Where two versions of a list differ: the elements from `from` on, up to the last `tail`
// elements, which both share (by identity, so comparing costs a pointer each).
struct Window {
  size_t from = 0;
  size_t now_to = 0;  // end of the window in the new version
  size_t was_to = 0;  // end of the window in the old one
};
template <class T>
Window changedWindow(const CowList<T>& now, const CowList<T>& was) {
  const size_t shorter = std::min(now.size(), was.size());
  size_t from = 0;
  while (from < shorter && now.sharesElement(from, was, from)) ++from;
  size_t tail = 0;
  while (tail < shorter - from &&
         now.sharesElement(now.size() - 1 - tail, was, was.size() - 1 - tail)) {
    ++tail;
  }
  return Window{from, now.size() - tail, was.size() - tail};
}

// The card rule after a change from `base`: over the tasks and cards of the task ids that the
// change touched (a task or card in the changed part of its list, before or after), when those
// are few; over everything otherwise. The rule keeps every task's cards in step, so the ids no
// change touched are in step already.
int cardRuleAfter(const AutomationDeps& deps, State& s, const State& base) {
  constexpr size_t kFewIDs = 16;
  const State& read = s;
  std::vector<std::string_view> ids;
  bool few = true;
  auto add = [&](std::string_view id) {
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    if (ids.size() == kFewIDs) few = false;
    if (few) ids.push_back(id);
  };
  const Window tasks = changedWindow(read.Tasks, base.Tasks);
  for (size_t i = tasks.from; few && i < tasks.now_to; ++i) add(read.Tasks[i].ID);
  for (size_t i = tasks.from; few && i < tasks.was_to; ++i) add(base.Tasks[i].ID);
  const Window cards = changedWindow(read.Kanban, base.Kanban);
  for (size_t i = cards.from; few && i < cards.now_to; ++i) add(read.Kanban[i].TaskID);
  for (size_t i = cards.from; few && i < cards.was_to; ++i) add(base.Kanban[i].TaskID);
  if (!few) return cardRule(deps, s);
  if (ids.empty()) return 0;
  // The views into `base` stay valid: the change's draft and its base outlive this call.
  auto concerned = [&](std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<size_t> task_at;
  for (size_t i = 0; i < read.Tasks.size(); ++i) {
    if (concerned(read.Tasks[i].ID)) task_at.push_back(i);
  }
  std::vector<size_t> card_at;
  for (size_t i = 0; i < read.Kanban.size(); ++i) {
    if (concerned(read.Kanban[i].TaskID)) card_at.push_back(i);
  }
  return cardRuleOver(deps, s, task_at, card_at);
}

// A managed card of a task that the household moved into "done" (on the board, by REST or the
// agent's tool) marks its task done, and one moved out of "done" reopens it, in the same change:
// otherwise the card rule would put the card back where the task's status says. Cards the
// household made are left to themselves.
void followMovedCards(const AutomationDeps& deps, State& s, const State& base) {
  const State& read = s;
  // Only the changed part of the list can hold a moved card; its old form is in the changed
  // part of the old list.
  const Window window = changedWindow(read.Kanban, base.Kanban);
  std::unordered_map<std::string_view, std::string_view> wanted;  // task id -> status
  for (size_t i = window.from; i < window.now_to; ++i) {
    const KanbanCard& card = read.Kanban[i];
    const KanbanCard* found = nullptr;
    for (size_t j = window.from; j < window.was_to && found == nullptr; ++j) {
      if (base.Kanban[j].ID == card.ID) found = &base.Kanban[j];
    }
    if (found == nullptr) continue;
    const KanbanCard& was = *found;
    if (!was.AIManaged || was.TaskID.empty() || was.TaskID != card.TaskID) continue;
    const bool into_done = was.Column != "done" && card.Column == "done";
    const bool out_of_done = was.Column == "done" && card.Column != "done";
    if (into_done) wanted[card.TaskID] = "done";
    if (out_of_done) wanted[card.TaskID] = "open";
  }
  if (wanted.empty()) return;
  std::string now = Store::Now(deps.clock);
  for (size_t i = 0; i < read.Tasks.size(); ++i) {
    auto found = wanted.find(read.Tasks[i].ID);
    if (found == wanted.end()) continue;
    const bool done = read.Tasks[i].Status == "done";
    if ((found->second == "done") == done) continue;
    Task& task = s.Tasks[i];
    task.Status = std::string(found->second);
    task.UpdatedAt = now;
  }
}

}  // namespace

// One rule as a change of its own; the rule derives, so the hook is not asked to.
static int runOneRule(const AutomationDeps& deps, int (*rule)(const AutomationDeps&, State&)) {
  int changes = 0;
  (void)deps.db.UpdateIfChanged(ChangeNote{"", Context::Background(), false},
                                [&](State& s) -> Result<bool> {
                                  changes = rule(deps, s);
                                  return true;  // the store finds out whether the draft differs
                                });
  return changes;
}

int syncMealPlanGroceries(const AutomationDeps& deps) { return runOneRule(deps, groceryRule); }

int syncEventReminders(const AutomationDeps& deps) { return runOneRule(deps, reminderRule); }

int syncTaskCards(const AutomationDeps& deps) { return runOneRule(deps, cardRule); }

namespace {

// A list of the trace, through its kept encodings when the run has them.
template <class R>
void writeList(json::Writer& w, AutomationTraceLists* lists,
               json::SharedListEncodings<R> AutomationTraceLists::*kept, const CowList<R>& list) {
  if (lists != nullptr)
    (lists->*kept).write(w, list);
  else
    json::write(w, list);
}

}  // namespace

namespace {

// Which rules a change runs, from the lists it touched: each rule runs when one of its inputs
// changed (the cards also when the cards did, a managed card must follow its task).
struct RuleSet {
  bool groceries = false;
  bool reminders = false;
  bool cards = false;
  bool any() const { return groceries || reminders || cards; }
};
constexpr RuleSet kAllRules{true, true, true};

RuleSet rulesFor(std::uint32_t touched) {
  auto has = [&](std::initializer_list<StateList> lists) {
    for (StateList list : lists) {
      if ((touched & bit(list)) != 0) return true;
    }
    return false;
  };
  return RuleSet{has({StateList::mealPlans, StateList::recipes, StateList::groceries}),
                 has({StateList::events, StateList::reminders}),
                 has({StateList::tasks, StateList::kanban})};
}

// One traced run of the rules on a draft: what it counted and the trace records to write once
// the change is resolved. The trace holds the lists before and after the rules, as shared
// versions of the draft's lists (no copy while tracing is off).
struct RunOnDraft {
  AutomationCounts counts;
  std::function<void()> trace;
};

// base: the version the change started from, for the card rule over what changed; null: the
// rules over everything.
RunOnDraft runOnDraft(const AutomationDeps& deps, State& draft, const State* base, RuleSet rules,
                      const std::string& reason, const Context& ctx) {
  RunOnDraft run;
  const auto start = std::chrono::steady_clock::now();
  const bool traced = deps.debug != nullptr && deps.debug->Enabled();
  std::optional<State> before;
  if (traced) before.emplace(draft);

  if (rules.groceries) run.counts.groceries = groceryRule(deps, draft);
  if (rules.reminders) run.counts.reminders = reminderRule(deps, draft);
  if (rules.cards)
    run.counts.kanban = base != nullptr ? cardRuleAfter(deps, draft, *base) : cardRule(deps, draft);
  const AutomationCounts& counts = run.counts;
  if (counts.groceries + counts.reminders + counts.kanban > 0) {
    pushActivity(draft, "automation",
                 fmt::format("Home-Automation ({}): Einkauf {} · Reminder {} · Kanban {}", reason,
                             counts.groceries, counts.reminders, counts.kanban));
  }
  if (!traced) return run;
  run.trace = [deps, ctx, reason, start, counts, before = std::move(*before), after = draft] {
    auto [run_ctx, trace_id] = tracing::EnsureTrace(ctx, "automation");
    AutomationTraceLists* lists = deps.trace_lists;
    traceWith(deps.debug, run_ctx, "automation", "home_sync", tracing::Direction::Input,
              [&](json::Writer& w) {
                w.beginObject();
                w.key("reason");
                w.value(json::Value(reason));
                w.key("events");
                writeList(w, lists, &AutomationTraceLists::events, before.Events);
                w.key("tasks");
                writeList(w, lists, &AutomationTraceLists::tasks, before.Tasks);
                w.key("mealPlans");
                writeList(w, lists, &AutomationTraceLists::meal_plans, before.MealPlans);
                w.key("recipes");
                writeList(w, lists, &AutomationTraceLists::recipes, before.Recipes);
                w.key("groceries");
                writeList(w, lists, &AutomationTraceLists::groceries, before.Groceries);
                w.key("reminders");
                writeList(w, lists, &AutomationTraceLists::reminders, before.Reminders);
                w.key("kanban");
                writeList(w, lists, &AutomationTraceLists::kanban, before.Kanban);
                w.endObject();
              });
    traceTimedWith(
        deps.debug, run_ctx, "automation", "home_sync", tracing::Direction::Output,
        [&](json::Writer& w) {
          w.beginObject();
          w.key("result");
          json::write(w, counts);
          w.key("groceries");
          writeList(w, lists, &AutomationTraceLists::groceries, after.Groceries);
          w.key("reminders");
          writeList(w, lists, &AutomationTraceLists::reminders, after.Reminders);
          w.key("kanban");
          writeList(w, lists, &AutomationTraceLists::kanban, after.Kanban);
          w.endObject();
        },
        start);
  };
  return run;
}

}  // namespace

AutomationCounts runHomeAutomations(const AutomationDeps& deps, const Context& ctx,
                                    const std::string& reason) {
  RunOnDraft run;
  // One change: the three rules and their activity entry, saved together when anything differs.
  (void)deps.db.UpdateIfChanged(ChangeNote{reason, ctx, false}, [&](State& s) -> Result<bool> {
    run = runOnDraft(deps, s, nullptr, kAllRules, reason, ctx);
    return true;
  });
  if (run.trace) run.trace();
  return run.counts;
}

Store::Derivation homeRulesHook(const AutomationDeps& deps) {
  return [deps](State& draft, const State& base, std::uint32_t touched,
                const ChangeNote& note) -> Store::AfterChange {
    RuleSet rules = rulesFor(touched);
    if (!rules.any()) return {};
    if ((touched & bit(StateList::kanban)) != 0) followMovedCards(deps, draft, base);
    if (note.reason.empty()) {
      // A change nobody named: its derived records follow silently, as a later run's would.
      if (rules.groceries) groceryRule(deps, draft);
      if (rules.reminders) reminderRule(deps, draft);
      if (rules.cards) cardRuleAfter(deps, draft, base);
      return {};
    }
    // Traced once the change is durable: a change that failed to save made no run.
    std::function<void()> trace =
        runOnDraft(deps, draft, &base, rules, note.reason, note.ctx).trace;
    if (!trace) return {};
    return [trace = std::move(trace)](const Result<void>& saved) {
      if (saved) trace();
    };
  };
}

void startAutomationRun(const AutomationDeps& deps, const Context& ctx, std::string reason) {
  runDetached("Home-Automation (" + reason + ")", [deps, run_ctx = ctx.Detached(), reason] {
    runHomeAutomations(deps, run_ctx, reason);
  });
}

std::unique_ptr<PeriodicLoop> homeAutomationLoop(const AutomationDeps& deps,
                                                 std::chrono::nanoseconds interval,
                                                 LoopTimer& timer) {
  if (interval <= std::chrono::nanoseconds::zero()) return nullptr;
  return std::make_unique<PeriodicLoop>(
      interval, [deps] { runHomeAutomations(deps, Context::Background(), "interval"); }, timer);
}

}  // namespace orvane
