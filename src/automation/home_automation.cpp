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

int syncMealPlanGroceries(const AutomationDeps& deps) {
  auto today = localDate(nowOf(deps.clock), deps.timezone);
  std::string first_day = formatDate(today);
  std::string last_day =
      formatDate(date::year_month_day(date::sys_days(today) + date::days(kGroceryWindowDays)));
  std::string now = Store::Now(deps.clock);
  int changes = 0;
  (void)deps.db.UpdateIfChanged([&](State& s) -> Result<bool> {
    // The rule stamps records it keeps; only a real difference is worth a save.
    const auto original = s.Groceries;
    changes = 0;
    std::unordered_map<std::string, const Recipe*> recipes;
    for (const auto& r : s.Recipes) recipes[r.ID] = &r;

    std::vector<WantedGrocery> wanted;
    std::unordered_map<std::string, size_t> wanted_index;
    for (const auto& meal : s.MealPlans) {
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
    for (auto& item : s.Groceries) {
      if (!item.AIManaged || !hasPrefix(item.Source, kGrocerySourcePrefix)) {
        manual.push_back(std::move(item));
        continue;
      }
      std::string key = item.Source.substr(kGrocerySourcePrefix.size());
      auto at = managed_index.find(key);
      if (at != managed_index.end()) managed[at->second].reset();
      managed_index[key] = managed.size();
      managed.push_back(std::move(item));
    }

    std::vector<GroceryItem> created;
    for (const auto& want : wanted) {
      auto at = managed_index.find(want.key);
      if (at != managed_index.end()) {
        GroceryItem& item = *managed[at->second];
        if (item.Quantity != want.qty || item.Unit != want.unit || item.Name != want.name) {
          ++changes;
        }
        item.Name = want.name;
        item.Quantity = want.qty;
        item.Unit = want.unit;
        item.UpdatedAt = now;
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
    s.Groceries = std::move(next);
    return s.Groceries != original;
  });
  return changes;
}

int syncEventReminders(const AutomationDeps& deps) {
  const SysTime now_time = nowOf(deps.clock);
  const SysTime horizon = now_time + kReminderHorizon;
  std::string now = Store::Now(deps.clock);
  int changes = 0;
  (void)deps.db.UpdateIfChanged([&](State& s) -> Result<bool> {
    // Every change is counted, so the count tells whether there is anything to save.
    changes = 0;
    auto managedEventReminder = [](const Reminder& r) {
      return r.AIManaged && r.LinkedType == "event";
    };
    std::unordered_set<std::string> event_ids;
    for (const auto& e : s.Events) event_ids.insert(e.ID);
    changes += static_cast<int>(std::erase_if(s.Reminders, [&](const Reminder& r) {
      return managedEventReminder(r) && !event_ids.contains(r.LinkedID);
    }));

    std::unordered_map<std::string, size_t> by_event;
    for (size_t i = 0; i < s.Reminders.size(); ++i) {
      if (managedEventReminder(s.Reminders[i])) by_event[s.Reminders[i].LinkedID] = i;
    }

    for (const auto& event : s.Events) {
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
        Reminder& r = s.Reminders[found->second];
        // A reminder ticked after its time came (the household acted on its alert) stays
        // done; reopening it would sound it again every run until the event starts.
        const bool reopen = r.Done && (at > now_time || r.At != at_text);
        if (r.Title != title || r.At != at_text || r.Notes != event.Location || reopen) {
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
    return changes > 0;
  });
  return changes;
}

int syncTaskCards(const AutomationDeps& deps) {
  std::string now = Store::Now(deps.clock);
  int changes = 0;
  (void)deps.db.UpdateIfChanged([&](State& s) -> Result<bool> {
    // Every change is counted, so the count tells whether there is anything to save. The rule
    // runs after every task change and scans every task under the write lock: the look-ups
    // hold views of ids instead of copies.
    changes = 0;
    // New cards wait in `created` until the scan is done, so that the views of the existing
    // cards' task ids stay valid; by_task indexes both (created ones after the existing ones).
    // A card linked to a task that no longer exists is removed after the scan: the scan cannot
    // reach it, as no task has its id.
    struct Link {
      size_t card;
      bool task_exists = false;
    };
    const size_t existing = s.Kanban.size();
    std::vector<KanbanCard> created;
    auto cardAt = [&](size_t i) -> KanbanCard& {
      return i < existing ? s.Kanban[i] : created[i - existing];
    };
    std::unordered_map<std::string_view, Link> by_task;
    by_task.reserve(existing + 16);
    for (size_t i = 0; i < existing; ++i) {
      if (!s.Kanban[i].TaskID.empty()) by_task[s.Kanban[i].TaskID] = Link{i};
    }

    for (const auto& task : s.Tasks) {
      // A card can only be linked through a non-empty id; without this, a task lacking an id
      // would get a new card on every run.
      if (task.ID.empty()) continue;
      const bool done = task.Status == "done";
      std::string priority = normalizePriority(task.Priority);
      auto found = by_task.find(task.ID);
      if (found != by_task.end()) {
        found->second.task_exists = true;
        KanbanCard& card = cardAt(found->second.card);
        if (!card.AIManaged) continue;
        std::string_view target = done ? "done" : (card.Column == "done" ? "next" : card.Column);
        if (card.Title != task.Title || card.Priority != priority || card.Due != task.Due ||
            card.Column != target) {
          card.Title = task.Title;
          card.Priority = priority;
          card.Due = task.Due;
          card.Column = std::string(target);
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
      changes += static_cast<int>(std::erase_if(s.Kanban, [&](const KanbanCard& c) {
        return c.AIManaged && gone_ids.contains(c.TaskID);
      }));
    }
    for (auto& card : created) s.Kanban.push_back(std::move(card));
    return changes > 0;
  });
  return changes;
}

namespace {

// A list of the trace, through its kept encodings when the run has them.
template <class R>
void writeList(json::Writer& w, AutomationTraceLists* lists,
               json::SharedListEncodings<R> AutomationTraceLists::*kept,
               const std::vector<R>& list) {
  if (lists != nullptr)
    (lists->*kept).write(w, list);
  else
    json::write(w, list);
}

}  // namespace

AutomationCounts runHomeAutomations(const AutomationDeps& deps, const Context& ctx,
                                    const std::string& reason) {
  auto [run_ctx, trace_id] = tracing::EnsureTrace(ctx, "automation");
  const auto start = std::chrono::steady_clock::now();
  const bool traced = deps.debug != nullptr && deps.debug->Enabled();
  AutomationTraceLists* lists = deps.trace_lists;

  // The lists are written into the trace line straight from the live state under the store's
  // read lock: no copy of the state and no JSON tree of it.
  if (traced) {
    traceWith(deps.debug, run_ctx, "automation", "home_sync", tracing::Direction::Input,
              [&](json::Writer& w) {
                deps.db.Read([&](const State& before, std::uint64_t) {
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
              });
  }

  AutomationCounts counts;
  counts.groceries = syncMealPlanGroceries(deps);
  counts.reminders = syncEventReminders(deps);
  counts.kanban = syncTaskCards(deps);

  if (counts.groceries + counts.reminders + counts.kanban > 0) {
    addActivity(deps.db, "automation",
                fmt::format("Home-Automation ({}): Einkauf {} · Reminder {} · Kanban {}", reason,
                            counts.groceries, counts.reminders, counts.kanban));
  }

  if (traced) {
    traceTimedWith(
        deps.debug, run_ctx, "automation", "home_sync", tracing::Direction::Output,
        [&](json::Writer& w) {
          deps.db.Read([&](const State& after, std::uint64_t) {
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
          });
        },
        start);
  }
  return counts;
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
