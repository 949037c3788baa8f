// Deterministic rules over German command texts, applied besides the model: does a message need
// a home tool, is it actionable, a terse control answer or a deletion; which meal a meal-plan
// wish names and which dish. All word lists are part of the behaviour and matched as listed.
//
// Every function is pure and thread-safe except requiresHomeTool, which also reads the agent's
// memory (under its own lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/agent_memory.h"
#include "text/fold.h"
#include "text/similarity.h"

namespace orvane {

// True when the message names a home area or action, or, while a recent mutation is at most 15
// minutes old, when it reads like a follow-up correction (terse answer, "stattdessen", "doch ",
// a leading "nein").
bool requiresHomeTool(std::string_view message, const AgentMemory& memory);

// True when the folded message contains an action word (substring match, so "trag" also matches
// "vertrag"), or when it is an implicit meal-plan wish.
bool looksActionable(std::string_view message);

// True for an empty message, a number from 0 to 99, or exactly one of "ja", "ok", "okay",
// "nein", "alle", "beide", "abbruch", "abbrechen" (after folding; punctuation is kept).
bool isTerseControlResponse(std::string_view message);

// True when the folded message contains "loesch", "entfern" or "delete".
bool isDeleteCommand(std::string_view message);

// The meal value ("breakfast", "lunch", "dinner", "snack") the text names, first rule wins;
// none when it names no meal.
std::optional<std::string> explicitMealFromMessage(std::string_view text);

// The dish named in a sentence such as "Trag für morgen zum Abendessen Lasagne ein": dates,
// times, day words and a fixed list of filler phrases are removed, the rest is cleaned of
// surrounding punctuation and its first letter upper-cased. "" when nothing is left.
std::string extractFallbackMealTitle(std::string_view text);

// True for a meal-plan wish without an imperative ("Am Freitag zum Abendessen Pizza"): it names
// a meal and a day, is not a question about the plan, and leaves a dish title.
bool looksImplicitMealPlanAction(std::string_view message);

}  // namespace orvane
