/*
 * Checks how text is fitted into a token budget: a length-based estimate, a cut that leaves a
 * marker, and a chat history built from both. The history takes turns from the newest backwards
 * while they fit, then hands them over oldest first. The expected numbers depend on one another,
 * so a change to the estimate moves the limits in the later tests as well.
 */
#include "text/token_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/strings.h"

namespace orvane {
namespace {

// The piece may be longer than one byte: repeat("ä", 7) is 7 code points but 14 bytes.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The id and time stamp are the same for all turns, so the order in the vector is what tells old
// from new.
ChatTurn turn(std::string role, std::string content) {
  return ChatTurn{"chat_x", std::move(role), std::move(content), "2026-01-05T09:00:00+01:00"};
}

// The rows fit code points / 3.5, rounded up, plus 4: 8 letters give 3 + 4 = 7, and 350 give 100 +
// 4 = 104. Blank text costs nothing, without the fixed 4.
TEST(EstimateTokens, CountsCodePointsOfTrimmedText) {
  struct Case {
    std::string text;
    int want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {" \t\n ", 0},
      {"a", 5},
      {"ä", 5},  // one code point, two bytes
      {repeat("a", 7), 6},
      {repeat("ä", 7), 6},
      {repeat("a", 8), 7},
      {"  abc  ", 5},
      {repeat("x", 350), 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(estimateTokens(c.text), c.want);
  }
}

// A text over budget keeps (budget - 8) * 3.5 code points, but at least 64: 700 gives 692 * 3.5 =
// 2422, while 20 would give 42 and is raised to 64. The 60 letters exceed their budget of 10 yet
// fit the minimum, so they stay whole without a marker. A budget of zero or less means no cutting
// at all.
TEST(TrimToTokenBudget, KeepsStartAndAppendsMarker) {
  const std::string marker = "\n[… Kontext gekürzt …]";
  struct Case {
    std::string name;
    std::string text;
    int budget;
    std::string want;
  };
  const std::string long3000 = repeat("ab", 1500);
  const std::string umlauts = repeat("ä", 3000);
  const std::string hundred = repeat("z", 100);
  // The blank is the 64th character, so a cut at the minimum of 64 ends on it.
  const std::string blankAtCut = repeat("w", 63) + " " + repeat("v", 36);
  const std::vector<Case> cases = {
      {"budget 700 keeps 2422", long3000, 700, long3000.substr(0, 2422) + marker},
      {"code points, not bytes", umlauts, 700, repeat("ä", 2422) + marker},
      {"at least 64 kept", long3000, 20, long3000.substr(0, 64) + marker},
      {"shorter than the minimum stays", repeat("y", 60), 10, repeat("y", 60)},
      {"longer than the minimum is cut", hundred, 10, repeat("z", 64) + marker},
      {"blank at the cut is trimmed", blankAtCut, 10, repeat("w", 63) + marker},
      {"estimate equal to the budget", "kurz", 6, "kurz"},
      {"zero budget", long3000, 0, long3000},
      {"negative budget", long3000, -5, long3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimToTokenBudget(c.text, c.budget), c.want);
  }
}

// The kept turns as "role: content", oldest first.
std::vector<std::string> kept(const std::vector<HistoryTurn>& history) {
  std::vector<std::string> out;
  for (const auto& t : history) out.push_back(t.Role + ": " + t.Content);
  return out;
}

// Unlike in trimToTokenBudget, a budget of zero or less yields nothing here. The log may already
// hold the message being answered, so the newest user turn with the same trimmed text is left out;
// an older identical one remains.
TEST(ConversationHistory, KeepsTheNewestTurnsThatFitOldestFirst) {
  struct Case {
    const char* name;
    std::vector<ChatTurn> chat;
    const char* current;
    int budget;
    std::vector<std::string> want;
  };
  // Both turns cost 11, so 22 fits them exactly and 21 leaves room for one.
  const std::vector<ChatTurn> two = {turn("user", "ja"), turn("assistant", "ok")};
  const std::vector<Case> cases = {
      {"the current message is skipped once and the order kept",
       {turn("user", "Hallo"), turn("assistant", "Hallo! Wie kann ich helfen?"),
        turn("user", "Hallo")},
       "  Hallo ",
       3200,
       {"user: Hallo", "assistant: Hallo! Wie kann ich helfen?"}},
      // An assistant turn with the same text and a user turn differing in case are history.
      {"only user turns equal to the current one are skipped",
       {turn("assistant", "ok"), turn("user", "OK")},
       "ok",
       3200,
       {"assistant: ok", "user: OK"}},
      {"other roles and blank content are passed over",
       {turn("system", "Systemtext"), turn(" Assistant ", "  Antwort  "), turn("tool", "{}"),
        turn("user", "   "), turn("USER", "Frage"), turn("assistant", "")},
       "neue Nachricht",
       3200,
       {"assistant: Antwort", "user: Frage"}},
      {"no budget", {turn("user", "Hallo")}, "x", 0, {}},
      {"a negative budget", {turn("user", "Hallo")}, "x", -1, {}},
      {"no log", {}, "x", 3200, {}},
      // "ok" and "ja" cost 5 + 6 each; the 100-letter turn costs 33 + 6. "ja" would fit but
      // lies behind the long turn.
      {"the walk stops at the first turn that does not fit",
       {turn("user", "ja"), turn("assistant", repeat("m", 100)), turn("user", "ok")},
       "neu",
       30,
       {"user: ok"}},
      {"exactly filling the budget is allowed", two, "neu", 22, {"user: ja", "assistant: ok"}},
      {"one token less keeps the newest turn only", two, "neu", 21, {"assistant: ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept(conversationHistory(c.chat, c.current, c.budget)), c.want);
  }
}

TEST(ConversationHistory, OversizedNewestTurnIsCutAndStillSent) {
  // 1334 pieces of 15 characters make 20010, cut to 20000. The text is plain ASCII, so the
  // byte-based substr below matches a cut counted in code points.
  const std::string answer = repeat("Lange Antwort. ", 1334).substr(0, 20000);
  const std::vector<ChatTurn> chat = {turn("user", "Erzähl mir alles"), turn("assistant", answer)};
  const auto history = conversationHistory(chat, "Weiter", 3200);
  // One turn means the cut answer used up the budget and the older question was dropped. The
  // assertion also protects the index access that follows.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Role, "assistant");
  // Cut to a budget of 3194: (3194 - 8) * 3.5 = 11151 code points, trimmed, then the marker.
  EXPECT_EQ(history[0].Content,
            std::string(trimSpace(answer.substr(0, 11151))) + std::string(kTrimMarker));

  // A budget too small for any cut still sends the newest turn whole.
  const auto tiny = conversationHistory({turn("user", "hallo")}, "neu", 3);
  // "hallo" would cost 6 + 6 = 12 against a budget of 3.
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_EQ(tiny[0].Content, "hallo");
}

// The target type needs Role and Content; a further member such as ToolCalls stays at its default.
TEST(ConversationHistory, ConvertsToAnyTurnType) {
  struct WireTurn {
    std::string Role, Content;
    std::vector<int> ToolCalls;
  };
  const auto turns = conversationHistoryAs<WireTurn>({turn("assistant", "Hi")}, "x", 100);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].Role, "assistant");
  EXPECT_EQ(turns[0].Content, "Hi");
  EXPECT_TRUE(turns[0].ToolCalls.empty());
}

}  // namespace
}  // namespace orvane
