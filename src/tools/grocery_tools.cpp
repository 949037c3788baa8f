/*
 * Lists, adds, changes and removes the items of the shopping list. Reads go through a store
 * snapshot; adding and updating complete a record first and hand it to saveChange, with the answer
 * built from that same record. An update treats empty text as "not given", so it can replace a
 * text but not clear it.
 */
#include "store/field_rules.h"
#include "store/store.h"
#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

namespace {
// Shared by update and remove, so both answer an unknown id with the same text.
constexpr std::string_view kGroceryNotFound = "Einkaufsartikel nicht gefunden";
}  // namespace

toolResult groceriesList(const ToolDeps& deps, const Context&, const std::string& requestID,
                         const json::Value& args) {
  // Three cases: without a value every item is listed, true keeps the ticked ones, false the open
  // ones.
  std::optional<bool> checked = getBoolPtr(args, "checked");
  std::vector<GroceryItem> out;
  for (const auto& item : deps.db.Snapshot()->Groceries) {
    if (!checked || item.Checked == *checked) out.push_back(item);
  }
  return okTool("groceries_list", requestID, recordData(out));
}

toolResult groceriesAdd(const ToolDeps& deps, const Context&, const std::string& requestID,
                        const json::Value& args) {
  constexpr std::string_view kName = "groceries_add";
  std::string name = getString(args, "name");
  if (name.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "name fehlt");

  // The same article twice makes two items: the list is the user's, and "Milch" for the week
  // and "Milch" for a recipe are both meant.
  auto item = newToolRecord<GroceryItem>("grocery_tool", deps.clock);
  item.Name = name;
  // Only text counts; the schema offers quantity as text, so a number is dropped.
  item.Quantity = getString(args, "quantity");
  item.Unit = getString(args, "unit");
  item.Category = getString(args, "category");
  item.Checked = false;

  // The item must be complete by now: the answer and the stored record are both made from it.
  return saveChange(deps, kName, requestID, recordData(item), "grocery", item.ID,
                    [&](State& s) { s.Groceries.push_back(item); });
}

toolResult groceriesUpdate(const ToolDeps& deps, const Context&, const std::string& requestID,
                           const json::Value& args) {
  constexpr std::string_view kName = "groceries_update";
  std::string itemID = getString(args, "id");
  auto found = findByID(deps.db.Snapshot()->Groceries, itemID);
  if (!found) return failTool(kName, requestID, kCodeNotFound, kGroceryNotFound);

  GroceryItem item = *found;
  // With quantity "2" and unit "" the quantity changes and the unit stays.
  if (auto v = getString(args, "name"); !v.empty()) item.Name = v;
  if (auto v = getString(args, "quantity"); !v.empty()) item.Quantity = v;
  if (auto v = getString(args, "unit"); !v.empty()) item.Unit = v;
  if (auto v = getString(args, "category"); !v.empty()) item.Category = v;
  // Presence decides here, not the value: false is a real change that unticks the item.
  if (auto v = getBoolPtr(args, "checked")) item.Checked = *v;
  // Set even when no other member was given, so a call with just an id still saves a new time.
  item.UpdatedAt = Store::Now(deps.clock);

  return saveChange(deps, kName, requestID, recordData(item), "grocery", itemID,
                    [&](State& s) { upsertGrocery(s, item); });
}

toolResult groceriesRemove(const ToolDeps& deps, const Context&, const std::string& requestID,
                           const json::Value& args) {
  // The member pointer picks the list for both the lookup in the snapshot and the erasure in the
  // Update.
  return deleteByID(deps, "groceries_remove", requestID, getString(args, "id"), &State::Groceries,
                    "grocery", kGroceryNotFound);
}

}  // namespace orvane
