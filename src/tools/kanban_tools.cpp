/*
 * Lists, creates, moves and deletes kanban cards. Creating and moving pass the column text through
 * toolNormalizeColumn and differ in what they make of an unknown one: creating falls back to
 * "inbox", moving refuses. Both take the card out of AI management and finish the record before
 * saveChange, because the answer and the stored card come from the same object.
 */
#include "core/strings.h"
#include "store/field_rules.h"
#include "store/store.h"
#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

// Accepts a whole-word match only, after trimming and lower-casing: " Doing " gives "doing", while
// "in progress" gives "". The empty string is the signal for an unknown column, and callers must
// test for it before storing the result.
std::string toolNormalizeColumn(std::string_view text) {
  std::string column = unicodeLower(trimSpace(text));
  for (std::string_view known : {"inbox", "next", "doing", "waiting", "done"}) {
    if (column == known) return column;
  }
  return "";
}

toolResult kanbanList(const ToolDeps& deps, const Context&, const std::string& requestID,
                      const json::Value& args) {
  // Exact comparison: a column written with capitals matches no card.
  std::string column = getString(args, "column");
  // "all" is a word of this filter alone; as a target column, toolNormalizeColumn rejects it.
  bool everything = column.empty() || column == "all";
  std::vector<KanbanCard> out;
  for (const auto& card : deps.db.Snapshot()->Kanban) {
    if (everything || card.Column == column) out.push_back(card);
  }
  return okTool("kanban_list", requestID, recordData(out));
}

toolResult kanbanCreate(const ToolDeps& deps, const Context&, const std::string& requestID,
                        const json::Value& args) {
  constexpr std::string_view kName = "kanban_create";
  std::string title = getString(args, "title");
  if (title.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "title fehlt");

  auto card = newToolRecord<KanbanCard>("kanban_tool", deps.clock);
  card.Title = title;
  card.Notes = getString(args, "notes");
  card.Column = toolNormalizeColumn(getString(args, "column"));
  // A missing or unknown column does not fail the call: "later" normalizes to "" and the card
  // lands in "inbox".
  if (card.Column.empty()) card.Column = "inbox";
  card.Priority = normalizePriority(getString(args, "priority"));
  card.AIManaged = false;  // a manual card: the planner leaves it where it was put

  return saveChange(deps, kName, requestID, recordData(card), "kanban", card.ID,
                    [&](State& s) { s.Kanban.push_back(card); });
}

toolResult kanbanMove(const ToolDeps& deps, const Context&, const std::string& requestID,
                      const json::Value& args) {
  constexpr std::string_view kName = "kanban_move";
  std::string column = toolNormalizeColumn(getString(args, "column"));
  // No fallback here, as a mistyped column would otherwise send an existing card to "inbox". The
  // column is checked before the id, so a call with both wrong hears about the column.
  if (column.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "column ungültig");
  std::string cardID = getString(args, "id");
  auto found = findByID(deps.db.Snapshot()->Kanban, cardID);
  if (!found) return failTool(kName, requestID, kCodeNotFound, "Kanban-Karte nicht gefunden");

  // A move by the user is an override: the card leaves the planner's care.
  KanbanCard card = *found;
  // The old column is not compared: a move to the column the card is already in still marks it as
  // an override and saves it.
  card.Column = column;
  card.AIManaged = false;
  card.Source = "manual-override";
  card.UpdatedAt = Store::Now(deps.clock);

  return saveChange(deps, kName, requestID, recordData(card), "kanban", cardID,
                    [&](State& s) { upsertKanban(s, card); });
}

toolResult kanbanDelete(const ToolDeps& deps, const Context&, const std::string& requestID,
                        const json::Value& args) {
  // A linked task stays.
  return deleteByID(deps, "kanban_delete", requestID, getString(args, "id"), &State::Kanban,
                    "kanban", "Kanban-Karte nicht gefunden");
}

}  // namespace orvane
