// Tool calls that a model wrote into its answer's text instead of sending them natively, as
// small local models do: a bare JSON object, one in a code fence or inside <tool_call> tags, a
// {"tool_calls": [...]} wrapper, a list of calls, "parameters" instead of "arguments", an
// OpenAI-style {"function": {...}} member, or a call written as name(key=value, ...).
//
// Only calls whose name resolves to a catalogue tool are taken, so prose that merely holds a
// JSON object (a recipe, an echo of a tool result) is left alone. Pure functions; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/wire.h"

namespace orvane {

// The catalogue name a model meant, or none: the exact name, else the unique catalogue name
// that equals it after lower-casing, "-", "." and blanks read as "_", a leading "functions."
// dropped, and the area written singular or plural or after the verb ("task_create",
// "create_task", "Tasks.Create" all mean "tasks_create").
std::optional<std::string> resolveToolName(std::string_view name,
                                           const std::vector<std::string>& catalogue);

// The calls written in the text, in order of appearance, with resolved names. A call whose
// arguments are not an object's JSON keeps an empty map and the reason in ArgumentsError.
std::vector<llm::ToolCall> toolCallsFromText(std::string_view text,
                                             const std::vector<std::string>& catalogue);

}  // namespace orvane
