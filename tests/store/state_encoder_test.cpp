// The kept record encodings of the state file: after every kind of change between two saves,
// the encoder gives exactly the bytes of a fresh encode, and it reuses what it should.
#include "store/state_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_list_cache.h"
#include "store/store.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane {
namespace {

Task task(int n) {
  return Task{.ID = "task_" + std::to_string(n),
              .Title = "Aufgabe <" + std::to_string(n) + "> & Ärger",
              .Status = "open",
              .Priority = "normal",
              .CreatedAt = "2026-12-0" + std::to_string(n % 9 + 1) + "T08:00:00+01:00"};
}

State sample() {
  State s;
  for (int n = 1; n <= 6; ++n) s.Tasks.push_back(task(n));
  s.Kanban.push_back(KanbanCard{.ID = "card_1",
                                .Title = "Karte",
                                .Column = "next",
                                .Priority = "high",
                                .TaskID = "task_1",
                                .AIManaged = true,
                                .Confidence = 0.85});
  s.Recipes.push_back(Recipe{.ID = "recipe_1", .Title = "Suppe", .Servings = 4});
  s.Recipes.push_back(Recipe{.ID = "recipe_2",
                             .Title = "Kuchen",
                             .Ingredients = std::vector<Ingredient>{{"Mehl", "500", "g"}},
                             .Steps = std::vector<std::string>{"Rühren", "Backen"},
                             .Tags = {"süß"}});
  s.Documents.push_back(Document{.ID = "doc_1", .Name = "a.txt", .Text = "Zeile\n\x01\xff"});
  s.Activity.push_back(Activity{.ID = "act_1", .Kind = "automation", .Message = "m"});
  return s;
}

TEST(StateEncoder, EveryKindOfChangeGivesTheBytesOfAFreshEncode) {
  struct Step {
    const char* name;
    std::function<void(State&)> change;
    std::size_t reused;  // at least this many records copied from their kept encoding
  };
  // sample() holds 11 records; the counts are lower bounds that follow the records each step
  // leaves. Records that
  // moved may be written afresh (the bytes are what counts); in a long list they are found.
  const std::vector<Step> steps = {
      {"first encode", [](State&) {}, 0},
      {"nothing changed", [](State&) {}, 10},
      {"task inserted first", [](State& s) { s.Tasks.insert(s.Tasks.begin(), task(7)); }, 10},
      {"task appended", [](State& s) { s.Tasks.push_back(task(8)); }, 11},
      {"one field of a task in the middle", [](State& s) { s.Tasks[3].Notes = "neu \xe2\x80\xa8"; },
       11},
      {"task in the middle removed", [](State& s) { s.Tasks.erase(s.Tasks.begin() + 2); }, 11},
      {"two tasks swapped", [](State& s) { std::swap(s.Tasks[0], s.Tasks[4]); }, 4},
      {"order reversed", [](State& s) { std::reverse(s.Tasks.begin(), s.Tasks.end()); }, 4},
      {"equal copy under the same id appended", [](State& s) { s.Tasks.push_back(s.Tasks[0]); },
       11},
      {"absent list became empty", [](State& s) { s.Recipes[0].Ingredients.emplace(); }, 11},
      {"number changed in its last digit", [](State& s) { s.Kanban[0].Confidence = 0.850000001; },
       11},
      {"id changed, nothing else", [](State& s) { s.Activity[0].ID = "act_2"; }, 11},
      {"an ingredient's unit changed",
       [](State& s) { s.Recipes[1].Ingredients->at(0).Unit = "kg"; }, 11},
      // The same letters, split otherwise: the flat form keeps each length.
      {"two steps became one", [](State& s) { s.Recipes[1].Steps = {"RührenBacken"}; }, 11},
      {"one letter of a title", [](State& s) { s.Tasks[1].Title[0] = 'B'; }, 11},
      {"forty tasks appended",
       [](State& s) {
         for (int n = 10; n < 50; ++n) s.Tasks.push_back(task(n));
       },
       11},
      {"long list reversed", [](State& s) { std::reverse(s.Tasks.begin(), s.Tasks.end()); }, 40},
      {"twenty in a row removed",
       [](State& s) { s.Tasks.erase(s.Tasks.begin() + 5, s.Tasks.begin() + 25); }, 30},
      {"a list emptied", [](State& s) { s.Tasks.clear(); }, 4},
      // Only the document is as it was: the card, recipes and activity differ from the kept ones.
      {"the first records again", [](State& s) { s = sample(); }, 1},
  };
  StateEncoder encoder;
  State s;
  s = sample();
  for (const auto& step : steps) {
    step.change(s);
    std::string bytes = encoder.encode(s);
    EXPECT_EQ(bytes, encodeState(s)) << step.name;
    EXPECT_GE(encoder.reused(), step.reused) << step.name;
  }
}

// The trace's form: compact, with a redacted key and a cut string; a list under a redacted key
// is dropped whole; a list cache used with another form starts over.
bool secretTitle(std::string_view key) { return key == "title" || key == "secretList"; }
std::string cutNote(std::int64_t n) { return "…(" + std::to_string(n) + ")"; }

TEST(ListEncodings, FollowsTheWritersFormAndRules) {
  const json::PlainRules rules{
      .max_string = 5, .secret_key = secretTitle, .redacted = "[x]", .cut_note = cutNote};
  std::vector<Task> tasks = sample().Tasks.toVector();
  json::ListEncodings<Task> cache;

  // The list written plainly, or through the cache, under a key that is secret or not.
  auto encode = [&](bool kept, const json::PlainRules* r, bool under_secret, json::Indent indent) {
    std::string out;
    json::Writer w(out, indent);
    w.setPlainRules(r);
    w.beginObject();
    w.key(under_secret ? "secretList" : "list");
    if (kept)
      cache.write(w, tasks);
    else
      json::write(w, tasks);
    w.endObject();
    return out;
  };
  auto fresh = [&](auto... args) { return encode(false, args...); };
  auto cached = [&](auto... args) { return encode(true, args...); };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(cached(&rules, false, json::Indent::Compact),
              fresh(&rules, false, json::Indent::Compact));
    EXPECT_EQ(cache.reused(), round == 0 ? 0u : tasks.size());
  }
  EXPECT_EQ(cached(&rules, true, json::Indent::Compact),
            fresh(&rules, true, json::Indent::Compact));
  EXPECT_EQ(cached(nullptr, false, json::Indent::Pretty),
            fresh(nullptr, false, json::Indent::Pretty));
  EXPECT_EQ(cache.reused(), 0u) << "kept encodings of another form were used";
  EXPECT_EQ(cached(&rules, false, json::Indent::Compact),
            fresh(&rules, false, json::Indent::Compact));
  EXPECT_EQ(cache.reused(), 0u);
}

}  // namespace
}  // namespace orvane
