/*
 * Estimates how many tokens a text costs and uses that estimate to shorten texts and to choose
 * chat history. The history walk runs from the newest turn backwards, charges each kept turn its
 * estimate plus a fixed overhead, and turns the result round at the end. Lengths are counted in
 * code points, while cuts are made at byte offsets that fall between them.
 */
#include "text/token_budget.h"

#include <algorithm>

#include "core/strings.h"

namespace orvane {
namespace {

constexpr int kTurnOverhead = 6;
constexpr size_t kMinimumKept = 64;

// Byte length of the first `count` code points of s.
size_t prefixBytes(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) {
    size_t length = 1;
    decodeRune(s, i, &length);
    i += length;
  }
  return i;
}

}  // namespace

int estimateTokens(std::string_view text) {
  const size_t n = runeCount(trimSpace(text));
  // Adding 6 before dividing by 7 rounds up: 8 code points give 22 / 7 = 3, plus 4 makes 7.
  if (n == 0) return 0;
  // ceil(n / 3.5) in integers: ceil(2n / 7).
  return static_cast<int>((2 * n + 6) / 7) + 4;
}

std::string trimToTokenBudget(std::string_view text, int budget) {
  if (budget <= 0 || estimateTokens(text) <= budget) return std::string(text);
  const double exact = static_cast<double>(budget - 8) * 3.5;
  // A budget of 100 keeps 92 * 3.5 = 322 code points; from 26 downwards the minimum of 64 applies.
  const size_t keep = std::max(kMinimumKept, exact > 0 ? static_cast<size_t>(exact) : 0);
  if (runeCount(text) <= keep) return std::string(text);
  std::string out(trimSpace(text.substr(0, prefixBytes(text, keep))));
  out += kTrimMarker;
  return out;
}

std::vector<HistoryTurn> conversationHistory(const std::vector<ChatTurn>& chat,
                                             std::string_view current, int budget) {
  std::vector<HistoryTurn> taken;
  if (budget < 1 || chat.empty()) return taken;
  const std::string_view wanted = trimSpace(current);
  bool skippedCurrent = false;
  int used = 0;
  for (auto it = chat.rbegin(); it != chat.rend(); ++it) {
    std::string role = unicodeLower(trimSpace(it->Role));
    if (role != "user" && role != "assistant") continue;
    std::string_view content = trimSpace(it->Content);
    if (content.empty()) continue;
    // Just the newest match is dropped; an earlier identical question stays in the history.
    if (!skippedCurrent && role == "user" && content == wanted) {
      skippedCurrent = true;
      continue;
    }
    std::string text(content);
    int cost = estimateTokens(text);
    if (used + cost + kTurnOverhead > budget) {
      if (!taken.empty()) break;
      // The newest turn alone is too large: send its beginning rather than nothing.
      text = trimToTokenBudget(text, budget - kTurnOverhead);
      cost = estimateTokens(text);
    }
    taken.push_back({std::move(role), std::move(text)});
    used += cost + kTurnOverhead;
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

}  // namespace orvane
