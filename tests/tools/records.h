// Records that the tools tests seed into the store. Each builder fills what identifies the
// record and the values the tests read back, and stamps it as created at kSeededAt, before the
// fixture's clock; a test sets whatever else its case needs on the returned value.
#pragma once

#include <string>

#include "store/records.h"

namespace orvane::testing {

inline constexpr char kSeededAt[] = "2025-03-01T09:00:00+01:00";

inline Task task(std::string id, std::string title, std::string status = "open") {
  Task t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Status = std::move(status);
  t.Priority = "normal";
  t.CreatedAt = kSeededAt;
  return t;
}

// Titled "Karte <id>".
inline KanbanCard card(std::string id, std::string column) {
  KanbanCard c;
  c.ID = std::move(id);
  c.Title = "Karte " + c.ID;
  c.Column = std::move(column);
  c.Priority = "normal";
  c.CreatedAt = kSeededAt;
  return c;
}

// Titled "Erinnerung <id>".
inline Reminder reminder(std::string id, std::string at, bool done = false) {
  Reminder r;
  r.ID = std::move(id);
  r.Title = "Erinnerung " + r.ID;
  r.At = std::move(at);
  r.Done = done;
  r.CreatedAt = kSeededAt;
  return r;
}

inline CalendarEvent event(std::string id, std::string title, std::string start) {
  CalendarEvent e;
  e.ID = std::move(id);
  e.Title = std::move(title);
  e.Start = std::move(start);
  e.CreatedAt = kSeededAt;
  return e;
}

// An item the user put on the list.
inline GroceryItem groceryItem(std::string id, std::string name, bool checked = false) {
  GroceryItem g;
  g.ID = std::move(id);
  g.Name = std::move(name);
  g.Checked = checked;
  g.Source = "manual";
  g.CreatedAt = kSeededAt;
  return g;
}

// For four, 30 minutes.
inline Recipe recipe(std::string id, std::string title, std::string description = "") {
  Recipe r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.Description = std::move(description);
  r.Servings = 4;
  r.PrepMinutes = 30;
  r.CreatedAt = kSeededAt;
  return r;
}

// An entry the user planned, for two.
inline MealPlan mealPlan(std::string id, std::string date, std::string meal, std::string title) {
  MealPlan m;
  m.ID = std::move(id);
  m.Date = std::move(date);
  m.Meal = std::move(meal);
  m.Title = std::move(title);
  m.Servings = 2;
  m.Source = "manual";
  m.CreatedAt = kSeededAt;
  return m;
}

}  // namespace orvane::testing
