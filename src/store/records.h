// The household's records and the state that holds them, with their JSON field tables.
//
// Every record is a plain value; its JSON keys, their order and their omission rules stand in
// the record's `jsonFields` table and nowhere else. Keys with Omit::Empty are left out when the
// value is "", 0, false or an empty list; all others are always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_fields.h"
#include "store/cow_list.h"

namespace orvane {

// KanbanCard::TaskID points at this ID. placeTask overwrites a stored task with the whole new
// value, so a caller that wants to keep CreatedAt must carry it over first.
struct Task {
  std::string ID, Title, Notes, Due, Status, Priority, Source;
  // Left out of the JSON when 0, so the file does not tell an explicit 0 from a confidence never
  // set.
  double Confidence = 0;
  std::string Fingerprint;
  bool AIManaged = false;
  std::string CreatedAt, UpdatedAt;

  // Memberwise equality is how the store finds unchanged lists. A member added to the struct is
  // compared without further work, and a write that alters nothing but UpdatedAt still makes the
  // task list differ.
  bool operator==(const Task&) const = default;
};

// Reminders refer to an event by its ID; the event itself holds no list of them, so the removers
// scan the reminders.
struct CalendarEvent {
  // Start is text, either an RFC 3339 time or a plain date: parseEventTime accepts both, and
  // sortedEvents compares the text itself.
  std::string ID, Title, Start, End;
  // Independent of the form of Start: neither parseEventTime nor sortedEvents looks at it.
  bool AllDay = false;
  std::string Location, Notes, Source;
  bool AIManaged = false;
  std::string CreatedAt, UpdatedAt;

  bool operator==(const CalendarEvent&) const = default;
};

// An upsert compares the stored At and Done with the new ones, so changing either can clear
// NotifiedAt. Going from not done to done with the same At does not.
struct Reminder {
  std::string ID, Title, At, Notes;
  bool Done = false;
  // A link to an event needs both parts: LinkedType exactly "event" and LinkedID equal to the
  // event's ID.
  std::string LinkedType, LinkedID, Source;
  bool AIManaged = false;
  std::string CreatedAt, UpdatedAt;
  // When the reminder scheduler fired it for its current `at`; empty until then (see
  // settleReminderNotice for when it is cleared).
  std::string NotifiedAt;

  bool operator==(const Reminder&) const = default;
};

struct GroceryItem {
  // Quantity is text, not a number, so a value such as "1/2" can be held as it is.
  std::string ID, Name, Quantity, Unit, Category;
  bool Checked = false;
  std::string Source;
  bool AIManaged = false;
  std::string CreatedAt, UpdatedAt;

  bool operator==(const GroceryItem&) const = default;
};

// Has no ID: it lives inside a Recipe and is replaced together with it, not upserted alone.
struct Ingredient {
  std::string Name, Quantity, Unit;

  bool operator==(const Ingredient&) const = default;
};

struct Recipe {
  std::string ID, Title, Description;
  std::int64_t Servings = 0;
  std::int64_t PrepMinutes = 0;
  // Absent lists (nullopt) are written as null, empty ones as [].
  std::optional<std::vector<Ingredient>> Ingredients;
  // nullopt and a present but empty list compare unequal, so turning one into the other counts as
  // a change and is saved.
  std::optional<std::vector<std::string>> Steps;
  // Has no absent state of its own: an empty tag list simply loses its key.
  std::vector<std::string> Tags;
  std::string Source;
  bool AIManaged = false;
  std::string CreatedAt, UpdatedAt;

  bool operator==(const Recipe&) const = default;
};

// RecipeID may be empty, for instance after removeRecipe. Title belongs to the plan itself and
// does not depend on the recipe still being there.
struct MealPlan {
  std::string ID, Date, Meal, RecipeID, Title;
  std::int64_t Servings = 0;
  std::string Notes;
  bool AIManaged = false;
  std::string Source;
  std::string CreatedAt, UpdatedAt;

  bool operator==(const MealPlan&) const = default;
};

// TaskID is a one-way link: a Task does not know its cards, so removeTask scans this list, and
// several cards may name the same task.
struct KanbanCard {
  std::string ID, Title, Notes, Column, Priority, Due, TaskID, Source;
  bool AIManaged = false;
  double Confidence = 0;
  std::string CreatedAt, UpdatedAt;

  bool operator==(const KanbanCard&) const = default;
};

// Carries the full text. Copies of a State share unchanged records, so taking a draft does not
// duplicate it.
struct Document {
  std::string ID, Name, Mime, Text;
  std::vector<std::string> Tags;
  // Written even when 0, whereas an empty IndexedAt is left out.
  std::int64_t ChunkCount = 0;
  std::string IndexedAt, CreatedAt;

  bool operator==(const Document&) const = default;
};

// Turns stand oldest first: appendChat adds at the end and drops from the front.
struct ChatTurn {
  std::string ID, Role, Content, CreatedAt;

  bool operator==(const ChatTurn&) const = default;
};

// Entries stand newest first, the reverse of the chat: pushActivity inserts at the front and cuts
// the tail.
struct Activity {
  std::string ID, Kind, Message, CreatedAt;

  bool operator==(const Activity&) const = default;
};

// The whole household state. Its lists are copy-on-write lists (store/cow_list.h): copying a
// State copies ten pointers, and a copy that changes a list copies that list's element pointers
// and the records it changes, nothing else. A State is a plain value all the same: a copy never
// shows the changes made to another.
struct State {
  // placeTask puts a task with a new ID at the front, while the upserts append to their lists.
  CowList<Task> Tasks;
  CowList<CalendarEvent> Events;
  CowList<Reminder> Reminders;
  CowList<GroceryItem> Groceries;
  CowList<Recipe> Recipes;
  CowList<MealPlan> MealPlans;
  CowList<KanbanCard> Kanban;
  CowList<Document> Documents;
  CowList<ChatTurn> Chat;
  // The type needs its qualified name because the member of the same name hides it inside State.
  CowList<::orvane::Activity> Activity;

  // Answers only whether two states are equal; differingLists tells which lists differ.
  bool operator==(const State&) const = default;
};

// The spelling of the field tables below, kept out of the namespace the records live in.
namespace records_detail {
using json::field;
inline constexpr auto E = json::Omit::Empty;
}  // namespace records_detail

// The pointer only picks the overload and is not read, so a null pointer of the right type is
// enough. The same holds for the overloads below.
constexpr auto jsonFields(const Task*) {
  using namespace records_detail;
  // Each entry ties a key to a member, and the tuple's order is the order of the keys. Moving an
  // entry reorders the output; a new member needs an entry to reach the JSON.
  return std::make_tuple(
      field("id", &Task::ID), field("title", &Task::Title), field("notes", &Task::Notes, E),
      field("due", &Task::Due, E), field("status", &Task::Status),
      field("priority", &Task::Priority), field("source", &Task::Source, E),
      field("confidence", &Task::Confidence, E), field("fingerprint", &Task::Fingerprint, E),
      field("aiManaged", &Task::AIManaged), field("createdAt", &Task::CreatedAt),
      field("updatedAt", &Task::UpdatedAt, E));
}

constexpr auto jsonFields(const CalendarEvent*) {
  using namespace records_detail;
  using R = CalendarEvent;
  // allDay and aiManaged carry no E, so false is written out.
  return std::make_tuple(field("id", &R::ID), field("title", &R::Title), field("start", &R::Start),
                         field("end", &R::End, E), field("allDay", &R::AllDay),
                         field("location", &R::Location, E), field("notes", &R::Notes, E),
                         field("source", &R::Source, E), field("aiManaged", &R::AIManaged),
                         field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt, E));
}

constexpr auto jsonFields(const Reminder*) {
  using namespace records_detail;
  using R = Reminder;
  // A reminder that has not fired has no notifiedAt key, while done is there even when false.
  return std::make_tuple(field("id", &R::ID), field("title", &R::Title), field("at", &R::At),
                         field("notes", &R::Notes, E), field("done", &R::Done),
                         field("linkedType", &R::LinkedType, E), field("linkedId", &R::LinkedID, E),
                         field("source", &R::Source, E), field("aiManaged", &R::AIManaged),
                         field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt, E),
                         field("notifiedAt", &R::NotifiedAt, E));
}

constexpr auto jsonFields(const GroceryItem*) {
  using namespace records_detail;
  using R = GroceryItem;
  return std::make_tuple(field("id", &R::ID), field("name", &R::Name),
                         field("quantity", &R::Quantity, E), field("unit", &R::Unit, E),
                         field("category", &R::Category, E), field("checked", &R::Checked),
                         field("source", &R::Source, E), field("aiManaged", &R::AIManaged),
                         field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt, E));
}

constexpr auto jsonFields(const Ingredient*) {
  using namespace records_detail;
  using R = Ingredient;
  // An ingredient with neither quantity nor unit is written with its name alone.
  return std::make_tuple(field("name", &R::Name), field("quantity", &R::Quantity, E),
                         field("unit", &R::Unit, E));
}

constexpr auto jsonFields(const Recipe*) {
  using namespace records_detail;
  using R = Recipe;
  // Leaving E off ingredients and steps lets null and [] both reach the file. A servings or
  // prepMinutes of 0 is dropped.
  return std::make_tuple(
      field("id", &R::ID), field("title", &R::Title), field("description", &R::Description, E),
      field("servings", &R::Servings, E), field("prepMinutes", &R::PrepMinutes, E),
      field("ingredients", &R::Ingredients), field("steps", &R::Steps), field("tags", &R::Tags, E),
      field("source", &R::Source, E), field("aiManaged", &R::AIManaged),
      field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt, E));
}

constexpr auto jsonFields(const MealPlan*) {
  using namespace records_detail;
  using R = MealPlan;
  // recipeId disappears once removeRecipe has blanked it; date, meal and title are written
  // regardless.
  return std::make_tuple(field("id", &R::ID), field("date", &R::Date), field("meal", &R::Meal),
                         field("recipeId", &R::RecipeID, E), field("title", &R::Title),
                         field("servings", &R::Servings, E), field("notes", &R::Notes, E),
                         field("aiManaged", &R::AIManaged), field("source", &R::Source, E),
                         field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt, E));
}

constexpr auto jsonFields(const KanbanCard*) {
  using namespace records_detail;
  using R = KanbanCard;
  // column and priority are written even when empty; a confidence of 0 is dropped, as for a task.
  return std::make_tuple(field("id", &R::ID), field("title", &R::Title),
                         field("notes", &R::Notes, E), field("column", &R::Column),
                         field("priority", &R::Priority), field("due", &R::Due, E),
                         field("taskId", &R::TaskID, E), field("source", &R::Source, E),
                         field("aiManaged", &R::AIManaged), field("confidence", &R::Confidence, E),
                         field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt, E));
}

constexpr auto jsonFields(const Document*) {
  using namespace records_detail;
  using R = Document;
  // text has no E, so a document without text still has the key.
  return std::make_tuple(field("id", &R::ID), field("name", &R::Name), field("mime", &R::Mime, E),
                         field("text", &R::Text), field("tags", &R::Tags, E),
                         field("chunkCount", &R::ChunkCount), field("indexedAt", &R::IndexedAt, E),
                         field("createdAt", &R::CreatedAt));
}

constexpr auto jsonFields(const ChatTurn*) {
  using namespace records_detail;
  using R = ChatTurn;
  // No entry uses E: a turn with empty content still has all four keys.
  return std::make_tuple(field("id", &R::ID), field("role", &R::Role),
                         field("content", &R::Content), field("createdAt", &R::CreatedAt));
}

constexpr auto jsonFields(const Activity*) {
  using namespace records_detail;
  using R = Activity;
  return std::make_tuple(field("id", &R::ID), field("kind", &R::Kind),
                         field("message", &R::Message), field("createdAt", &R::CreatedAt));
}

// A list's position here is also its bit number in the store's change masks, from tasks as bit 0
// to activity as bit 9. Reordering the table changes the file and the meaning of those masks
// together.
constexpr auto jsonFields(const State*) {
  using namespace records_detail;
  using R = State;
  // Each entry must be a CowList and carry no E: StateEncoder's ListsOf matches only such fields,
  // and its encode writes each list's key unconditionally.
  return std::make_tuple(field("tasks", &R::Tasks), field("events", &R::Events),
                         field("reminders", &R::Reminders), field("groceries", &R::Groceries),
                         field("recipes", &R::Recipes), field("mealPlans", &R::MealPlans),
                         field("kanban", &R::Kanban), field("documents", &R::Documents),
                         field("chat", &R::Chat), field("activity", &R::Activity));
}

}  // namespace orvane
