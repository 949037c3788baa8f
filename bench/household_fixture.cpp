/*
 * Builds one large State in memory from fixed word lists and index arithmetic, without a clock or
 * a random source. In each section the loop counter decides the varying fields through remainders,
 * so which records are done, linked or managed can be worked out from the index. The sections
 * depend on their order: reminders and activities read events, meal plans read recipes, groceries
 * read meal plans, and cards read tasks. Those lookups index the vectors directly, so lowering one
 * count can make a later loop read past the end.
 */
#include "bench/household_fixture.h"

#include <fmt/format.h>

namespace orvane::bench {

State makeHouseholdFixture() {
  State s;
  const char* words[] = {"Arzt",         "Elternabend", "Zahnarzt", "Fußball",
                         "Klavier",      "Einkauf",     "Steuer",   "Geburtstag",
                         "Versicherung", "Handwerker",  "Garten",   "Müll"};
  const char* foods[] = {"Tomaten",  "Nudeln",     "Milch", "Eier", "Mehl", "Butter",
                         "Zwiebeln", "Kartoffeln", "Äpfel", "Reis", "Käse", "Paprika"};
  const char* units[] = {"g", "ml", "Stück", "kg", "l", ""};
  for (int i = 0; i < 300; ++i) {
    Task t;
    t.ID = fmt::format("task_fixture{:04}", i);
    t.Title = fmt::format("{} erledigen {}", words[i % 12], i);
    t.Notes = i % 3 == 0 ? "Unterlagen bereitlegen und Termin bestätigen" : "";
    // Only odd tasks get a due date: task 1 is due 2026-02-02. Done tasks have an index divisible
    // by 4, so none of them has one.
    t.Due = i % 2 ? fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28) : "";
    t.Status = i % 4 == 0 ? "done" : "open";
    t.Priority = i % 5 == 0 ? "high" : "normal";
    t.AIManaged = i % 7 == 0;
    t.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.Tasks.push_back(t);
  }
  for (int i = 0; i < 400; ++i) {
    CalendarEvent e;
    e.ID = fmt::format("event_fixture{:04}", i);
    e.Title = fmt::format("{} {}", words[(i * 7) % 12], i);
    bool all_day = i % 6 == 0;
    // Days stay within 1 to 28, so the date exists in every month; dates repeat after 84 events.
    // Event 12 is all day and holds only 2026-01-13, while event 13 starts at
    // 2026-02-14T11:30:00+01:00.
    e.Start = all_day ? fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28)
                      : fmt::format("2026-{:02}-{:02}T{:02}:30:00+01:00", 1 + i % 12, 1 + i % 28,
                                    8 + i % 10);
    e.AllDay = all_day;
    e.Location = i % 2 ? "Praxis Dr. Müller, Hauptstraße 5" : "";
    e.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.Events.push_back(e);
  }
  for (int i = 0; i < 150; ++i) {
    Reminder r;
    r.ID = fmt::format("rem_fixture{:04}", i);
    r.Title = fmt::format("Erinnerung: {}", s.Events[i].Title);
    // The same date formula as for event i puts the reminder on its event's day, at 07:00 and so
    // before the earliest timed start of 08:30.
    r.At = fmt::format("2026-{:02}-{:02}T07:00:00+01:00", 1 + i % 12, 1 + i % 28);
    r.Done = i % 3 == 0;
    r.LinkedType = "event";
    r.LinkedID = s.Events[i].ID;
    r.Source = "calendar:auto";
    r.AIManaged = true;
    r.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.Reminders.push_back(r);
  }
  for (int i = 0; i < 60; ++i) {
    Recipe r;
    r.ID = fmt::format("recipe_fixture{:03}", i);
    r.Title = fmt::format("{}auflauf Nr. {}", foods[i % 12], i);
    r.Description = "Ein einfaches Familienrezept für unter der Woche.";
    r.Servings = 4;
    r.PrepMinutes = 30 + i % 40;
    // The list has to exist before the loop below can append through the arrow.
    r.Ingredients.emplace();
    for (int k = 0; k < 8; ++k) {
      r.Ingredients->push_back(
          Ingredient{foods[(i + k) % 12], std::to_string(100 + 50 * k), units[k % 6]});
    }
    r.Steps = std::vector<std::string>{"Ofen vorheizen.", "Zutaten schneiden.",
                                       "Alles schichten und 40 Minuten backen."};
    r.Tags = {"familie", "ofen"};
    r.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.Recipes.push_back(r);
  }
  for (int i = 0; i < 90; ++i) {
    MealPlan m;
    m.ID = fmt::format("meal_fixture{:03}", i);
    m.Date = fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
    m.Meal = i % 3 == 0 ? "lunch" : "dinner";
    // With 90 meals over 60 recipes, the first 30 recipes are planned twice: meals 5 and 65 both
    // use recipe 5.
    m.RecipeID = s.Recipes[i % 60].ID;
    m.Title = s.Recipes[i % 60].Title;
    m.Servings = 4;
    m.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.MealPlans.push_back(m);
  }
  for (int i = 0; i < 150; ++i) {
    GroceryItem g;
    g.ID = fmt::format("grocery_fixture{:03}", i);
    g.Name = foods[i % 12];
    g.Quantity = std::to_string(1 + i % 5);
    g.Unit = units[i % 6];
    g.Category = "Vorrat";
    g.Checked = i % 4 == 0;
    // Odd items belong to a meal plan: items 5 and 95 both name meal 5. Checked items have even
    // indexes, so no managed item is checked.
    if (i % 2) {
      g.Source = fmt::format("mealplan:auto:{}", s.MealPlans[i % 90].ID);
      g.AIManaged = true;
    }
    g.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.Groceries.push_back(g);
  }
  for (int i = 0; i < 120; ++i) {
    KanbanCard c;
    c.ID = fmt::format("card_fixture{:03}", i);
    c.Title = s.Tasks[i].Title;
    // The test for 5 comes first, so card 15 is done, not doing. The column does not follow the
    // task's status: card 4 is next although task 4 is done, and card 5 is done although task 5 is
    // open.
    c.Column = i % 5 == 0 ? "done" : (i % 3 == 0 ? "doing" : "next");
    c.Priority = s.Tasks[i].Priority;
    c.TaskID = s.Tasks[i].ID;
    c.Source = "task-sync";
    c.AIManaged = true;
    c.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.Kanban.push_back(c);
  }
  for (int i = 0; i < 20; ++i) {
    Document d;
    d.ID = fmt::format("doc_fixture{:02}", i);
    d.Name = fmt::format("Brief_{}.pdf", i);
    d.Mime = "application/pdf";
    std::string text;
    while (text.size() < 50000) text += "Sehr geehrte Familie, bitte beachten Sie die Frist. ";
    // The sentence has 52 bytes, so the loop stops after 962 copies at 50,024 bytes. The chunk
    // count below is a fixed number, not computed from this text.
    d.Text = text;
    d.ChunkCount = 45;
    d.IndexedAt = d.CreatedAt = "2026-01-05T09:00:00+01:00";
    s.Documents.push_back(d);
  }
  for (int i = 0; i < 100; ++i) {
    s.Chat.push_back(ChatTurn{fmt::format("chat_fixture{:03}", i), i % 2 ? "assistant" : "user",
                              i % 2 ? "Erledigt: Termin eingetragen." : "Trag morgen um 9 Arzt ein",
                              "2026-01-05T09:00:00+01:00"});
  }
  for (int i = 0; i < 80; ++i) {
    s.Activity.push_back(Activity{fmt::format("act_fixture{:03}", i), "calendar",
                                  fmt::format("Termin aktualisiert: {}", s.Events[i].Title),
                                  "2026-01-05T09:00:00+01:00"});
  }
  return s;
}

}  // namespace orvane::bench
