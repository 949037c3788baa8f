// Token budgets for what is sent to the LLM. Tokens are estimated from the number of code points
// (about 3.5 per token plus a small constant), never counted with a tokenizer. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvane {

// The marker appended to a text cut by trimToTokenBudget.
inline constexpr std::string_view kTrimMarker = "\n[… Kontext gekürzt …]";

// 0 for a blank text, otherwise ceil(code points of the trimmed text / 3.5) + 4.
int estimateTokens(std::string_view text);

// The text unchanged when the budget is 0 or negative or the estimate fits; otherwise its first
// max(64, (budget - 8) * 3.5) code points, trimmed, followed by kTrimMarker (a text no longer
// than that is returned unchanged).
std::string trimToTokenBudget(std::string_view text, int budget);

// One turn of the history sent with a new message (role "user" or "assistant").
struct HistoryTurn {
  std::string Role;
  std::string Content;
};

// The newest chat turns that fit the budget, oldest first. Each turn costs its estimate plus 6;
// the walk from the newest turn stops at the first one that does not fit, except that the newest
// eligible turn is cut to fit and always sent. Turns with other roles or blank content are
// passed over, and so is the first user turn equal to `current` (the message being answered,
// already in the log). Empty when the budget is below 1 or the log is empty.
std::vector<HistoryTurn> conversationHistory(const std::vector<ChatTurn>& chat,
                                             std::string_view current, int budget);

// The same history as records of any type with Role and Content members (the LLM's turn type).
template <class TurnT>
std::vector<TurnT> conversationHistoryAs(const std::vector<ChatTurn>& chat,
                                         std::string_view current, int budget) {
  std::vector<TurnT> out;
  for (HistoryTurn& turn : conversationHistory(chat, current, budget)) {
    TurnT t{};
    t.Role = std::move(turn.Role);
    t.Content = std::move(turn.Content);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace orvane
