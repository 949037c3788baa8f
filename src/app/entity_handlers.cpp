/*
 * Turns requests that create, change or delete household records into store updates. Two factories
 * build the handlers: upsertHandler runs the same steps for each entity, with an UpsertPlan
 * supplying the check, the write and the texts that differ, and deleteHandler wraps a removal
 * function. Decoding and checking come before the update, so a refused record leaves the store
 * untouched. entityRoutes at the end ties the plans and removal functions to their paths.
 */
#include "app/entity_handlers.h"

#include <algorithm>
#include <utility>

#include "app/json_body.h"
#include "core/ids.h"
#include "core/strings.h"
#include "store/field_rules.h"
#include "store/store.h"

namespace orvane {

namespace {

using http::Request;
using http::Response;

// What one entity's upsert does besides the common steps.
template <class R>
struct UpsertPlan {
  // Handed to id() when a record arrives without an ID of its own.
  const char* prefix;
  // Checks and completes the record; returns the 400 message or "" when valid.
  std::function<std::string(R&)> check;
  // Writes the record into the live state.
  std::function<void(State&, R)> write;
  CowList<R> State::*list;              // where the record lives, to answer with it as stored
  const char* activity_kind = nullptr;  // nullptr: no activity entry
  const char* activity_text = nullptr;  // followed by the title
  const char* automation = nullptr;     // the change's reason; nullptr: none (no traced rule run)
};

// The note of an entity change: its reason names the home-rule run that the change makes
// inside itself (traced and logged as that run), none for the entities without one.
ChangeNote entityNote(const Request& req, const char* reason) {
  // A null reason becomes an empty text before it reaches the note, since a std::string must not
  // be built from a null pointer.
  return ChangeNote{reason != nullptr ? reason : "", req.ctx};
}

// Serves both creation and change: a body without an ID is a new record, one with an ID keeps the
// ID it was sent with. The plan is copied into the handler, so a temporary may be passed, whereas
// app is held by reference and must outlive the handler.
template <class R>
http::Handler upsertHandler(App& app, UpsertPlan<R> plan) {
  return [&app, plan](const Request& req) {
    auto decoded = decodeJSON<R>(req);
    if (!decoded) return std::move(decoded.error());
    R record = std::move(*decoded);
    // The check may also change the record, trimming texts or filling defaults, so it has to run
    // before the record is copied and written. An empty message means valid.
    if (std::string message = plan.check(record); !message.empty()) {
      return Response::Text(400, message);
    }
    // Read once, so a new record starts with equal CreatedAt and UpdatedAt.
    std::string now = Store::Now(*app.clock);
    if (record.ID.empty()) {
      record.ID = id(plan.prefix, *app.clock);
      record.CreatedAt = now;
    }
    record.UpdatedAt = now;
    // Starts as the record sent, which remains the answer if the search below finds no entry with
    // this ID.
    R stored = record;
    // One change: the record, its activity entry and what the home rules derive from it.
    auto saved = app.db->Update(entityNote(req, plan.automation), [&](State& s) {
      // Passes a copy, because the ID and the title of the record are still needed afterwards.
      plan.write(s, record);
      // The answer is the record as stored: a replacement may have taken over createdAt.
      for (const auto& r : std::as_const(s).*plan.list) {
        if (r.ID == record.ID) {
          stored = r;
          break;
        }
      }
      // For a record type without a Title this block is not compiled, as the concatenation would
      // have nothing to name. A plan that sets activity_kind must set activity_text too, because a
      // null text cannot be joined to the title.
      if constexpr (requires { record.Title; }) {
        if (plan.activity_kind)
          pushActivity(s, plan.activity_kind, plan.activity_text + record.Title);
      }
      return ok();
    });
    if (!saved) return Response::Text(500, saved.error().message);
    // New and changed records alike get 200. The body is how the client learns a generated ID and
    // the timestamps.
    return writeJSON(200, stored);
  };
}

// The records of every list: a removal changed the state exactly when this went down.
std::size_t recordCount(const State& s) {
  // Being a sum, this cannot see a change that leaves the total equal: taking out one record and
  // adding another would pass for no change. Removal functions used with deleteHandler must
  // therefore only take records away, and a list they shrink has to be counted here.
  return s.Tasks.size() + s.Events.size() + s.Reminders.size() + s.Groceries.size() +
         s.Recipes.size() + s.MealPlans.size() + s.Kanban.size() + s.Documents.size() +
         s.Chat.size() + s.Activity.size();
}

// The answer is the same whether or not the ID existed, so a repeated delete is no error; only a
// failed save gives 500.
http::Handler deleteHandler(App& app, std::function<void(State&, const std::string&)> remove,
                            const char* automation) {
  return [&app, remove, automation](const Request& req) {
    const std::string& target = req.params.at(0);
    // An id that names nothing changes nothing: no save.
    auto saved =
        app.db->UpdateIfChanged(entityNote(req, automation), [&](State& s) -> Result<bool> {
          // Both counts are taken inside the update, around the removal alone. With 12 records
          // before and 12 after, the result is false; with 11 after, it is true, as it also is
          // when one removal takes several records with it.
          const std::size_t before = recordCount(s);
          remove(s, target);
          return recordCount(s) != before;
        });
    if (!saved) return Response::Text(500, saved.error().message);
    return Response::Ok();
  };
}

// Returns a string of its own, so the result can be assigned back to the field it was made from.
std::string trimmed(const std::string& s) { return std::string(trimSpace(s)); }

}  // namespace

std::vector<http::Route> entityRoutes(App& app) {
  using http::Body;
  std::vector<http::Route> routes;
  // Upsert handlers decode a body, so their routes declare Body::Json; the delete routes below
  // take their input from the path alone and declare Body::None.
  auto post = [&](const char* path, http::Handler h) {
    routes.push_back(http::Route{http::Method::Post, path, std::move(h), Body::Json});
  };
  auto del = [&](const char* path, http::Handler h) {
    routes.push_back(http::Route{http::Method::Delete, path, std::move(h), Body::None});
  };

  post("/api/tasks", upsertHandler<Task>(app, {.prefix = "task",
                                               .check = [](Task& t) -> std::string {
                                                 if (trimSpace(t.Title).empty())
                                                   return "Titel fehlt";
                                                 // Only empty fields are filled, so a status or
                                                 // priority that was sent goes on to placeTask as it
                                                 // is. An update that leaves the status out arrives
                                                 // there as "open".
                                                 if (t.Status.empty()) t.Status = "open";
                                                 if (t.Priority.empty()) t.Priority = "normal";
                                                 return "";
                                               },
                                               .write = placeTask,
                                               .list = &State::Tasks,
                                               .automation = "task-change"}));
  // The lambda fits removeTask to the void signature deleteHandler expects. Success is read from
  // the record count, not from a return value.
  del("/api/tasks/{id}",
      deleteHandler(
          app, [](State& s, const std::string& id) { removeTask(s, id); }, nullptr));

  post("/api/events",
       upsertHandler<CalendarEvent>(app, {.prefix = "event",
                                          .check = [](CalendarEvent& e) -> std::string {
                                            // Trimmed before the test, so a title of blanks counts
                                            // as missing and the trimmed form is what gets stored.
                                            e.Title = trimmed(e.Title);
                                            if (e.Title.empty() || trimSpace(e.Start).empty())
                                              return "Titel und Start fehlen";
                                            if (!validTimeOrDate(e.Start))
                                              return "Start muss RFC3339 oder YYYY-MM-DD sein";
                                            // The end is optional: empty passes, but a value that
                                            // was sent must have one of the two accepted forms.
                                            if (!e.End.empty() && !validTimeOrDate(e.End))
                                              return "Ende muss RFC3339 oder YYYY-MM-DD sein";
                                            return "";
                                          },
                                          .write = upsertEvent,
                                          .list = &State::Events,
                                          .activity_kind = "calendar",
                                          .activity_text = "Termin aktualisiert: ",
                                          .automation = "event-change"}));
  del("/api/events/{id}",
      deleteHandler(
          app, [](State& s, const std::string& id) { removeEvent(s, id); }, nullptr));

  post("/api/reminders",
       upsertHandler<Reminder>(app, {.prefix = "rem",
                                     .check = [](Reminder& r) -> std::string {
                                       r.Title = trimmed(r.Title);
                                       // Stricter than an event's start: a date alone is refused,
                                       // because a reminder needs a point in time.
                                       if (r.Title.empty() || !validRFC3339(r.At))
                                         return "Titel und Zeitpunkt (RFC3339) erforderlich";
                                       return "";
                                     },
                                     .write = upsertReminder,
                                     .list = &State::Reminders}));
  del("/api/reminders/{id}",
      deleteHandler(
          app, [](State& s, const std::string& id) { removeByID(s.Reminders, id); }, nullptr));

  post("/api/groceries",
       upsertHandler<GroceryItem>(app, {.prefix = "grocery",
                                        .check = [](GroceryItem& g) -> std::string {
                                          g.Name = trimmed(g.Name);
                                          return g.Name.empty() ? "Name fehlt" : "";
                                        },
                                        .write = upsertGrocery,
                                        .list = &State::Groceries}));
  del("/api/groceries/{id}",
      deleteHandler(
          app, [](State& s, const std::string& id) { removeByID(s.Groceries, id); }, nullptr));

  post("/api/recipes", upsertHandler<Recipe>(app, {.prefix = "recipe",
                                                   .check = [](Recipe& r) -> std::string {
                                                     r.Title = trimmed(r.Title);
                                                     if (r.Title.empty()) return "Titel fehlt";
                                                     // Missing lists are replaced by empty ones, so a
                                                     // recipe leaves this check with both lists present.
                                                     if (!r.Ingredients) r.Ingredients.emplace();
                                                     if (!r.Steps) r.Steps.emplace();
                                                     return "";
                                                   },
                                                   .write = upsertRecipe,
                                                   .list = &State::Recipes,
                                                   .activity_kind = "recipe",
                                                   .activity_text = "Rezept gespeichert: ",
                                                   .automation = "recipe-change"}));
  // Removing a recipe or a meal plan passes a reason to the store; the other delete routes pass
  // nullptr and so an empty one.
  del("/api/recipes/{id}",
      deleteHandler(
          app, [](State& s, const std::string& id) { removeRecipe(s, id); }, "recipe-delete"));

  post("/api/meal-plans",
       upsertHandler<MealPlan>(app, {.prefix = "meal",
                                     .check = [&app](MealPlan& m) -> std::string {
                                       if (!validDate(m.Date)) return "Datum muss YYYY-MM-DD sein";
                                       m.Meal = normalizeMeal(m.Meal);
                                       // A title sent with the plan wins; only an empty one is
                                       // looked up through the recipe ID. An ID that matches no
                                       // recipe leaves the title empty, which ends in the 400
                                       // below.
                                       if (m.Title.empty() && !m.RecipeID.empty()) {
                                         // The check runs before the store update and has no live
                                         // state at hand, so it reads a snapshot. The recipe's
                                         // title is copied into the plan.
                                         const State snapshot = *app.db->Snapshot();
                                         for (const auto& r : snapshot.Recipes) {
                                           if (r.ID == m.RecipeID) {
                                             m.Title = r.Title;
                                             break;
                                           }
                                         }
                                       }
                                       m.Title = trimmed(m.Title);
                                       if (m.Title.empty()) return "Gericht oder Rezept fehlt";
                                       // Zero and negative counts become 2, while 1 is kept.
                                       if (m.Servings < 1) m.Servings = 2;
                                       return "";
                                     },
                                     .write = upsertMealPlan,
                                     .list = &State::MealPlans,
                                     .activity_kind = "meal",
                                     .activity_text = "Essensplan aktualisiert: ",
                                     .automation = "meal-change"}));
  del("/api/meal-plans/{id}",
      deleteHandler(
          app, [](State& s, const std::string& id) { removeByID(s.MealPlans, id); },
          "meal-delete"));

  post("/api/kanban", upsertHandler<KanbanCard>(app, {.prefix = "card",
                                                      .check = [](KanbanCard& c) -> std::string {
                                                        c.Title = trimmed(c.Title);
                                                        if (c.Title.empty()) return "Titel fehlt";
                                                        // Column and priority are passed through their
                                                        // normalising functions instead of being refused, so
                                                        // an empty title is the only reason this check
                                                        // rejects a card.
                                                        c.Column = normalizeColumn(c.Column);
                                                        c.Priority = normalizePriority(c.Priority);
                                                        return "";
                                                      },
                                                      .write = upsertKanban,
                                                      .list = &State::Kanban}));
  // Cards, like reminders, groceries and meal plans, are removed by ID from their one list. Tasks,
  // events and recipes go through removal functions of their own, which receive the whole state.
  del("/api/kanban/{id}",
      deleteHandler(
          app, [](State& s, const std::string& id) { removeByID(s.Kanban, id); }, nullptr));

  return routes;
}

}  // namespace orvane
