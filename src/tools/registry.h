// The tool registry: the closed catalogue of 28 operations through which the agent reads and
// changes the home state, and the one entry point that runs a call.
//
// The definitions go, in catalogue order and with their German texts unchanged, into every
// tool-calling request; the planner checks names against them; the tool-list, state and health
// answers list them. The registry is built once at start-up and never changes afterwards, so
// any number of threads may read it and call Execute at the same time without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "tools/operations.h"
#include "tools/tool_result.h"

namespace orvane {

// One catalogue entry in the wire form of a tool-calling request:
// {"type": "function", "function": {"name", "description", "parameters"}}.
struct ToolDefinitionFunction {
  std::string Name;
  std::string Description;
  json::Value Parameters;  // a JSON Schema object
};

struct ToolDefinition {
  std::string Type = "function";
  ToolDefinitionFunction Function;
};

constexpr auto jsonFields(const ToolDefinitionFunction*) {
  using R = ToolDefinitionFunction;
  return std::make_tuple(json::field("name", &R::Name), json::field("description", &R::Description),
                         json::field("parameters", &R::Parameters));
}

constexpr auto jsonFields(const ToolDefinition*) {
  using R = ToolDefinition;
  return std::make_tuple(json::field("type", &R::Type), json::field("function", &R::Function));
}

// The 28 definitions in catalogue order.
std::vector<ToolDefinition> buildToolCatalogue();

// The function names of the definitions, in their order.
std::vector<std::string> toolNames(const std::vector<ToolDefinition>& defs);

class toolRegistry {
 public:
  explicit toolRegistry(ToolDeps deps);

  // A fresh copy of all definitions in catalogue order; callers may change it freely.
  std::vector<ToolDefinition> Definitions() const;
  // The catalogue names in order.
  const std::vector<std::string>& Names() const { return names_; }
  // True exactly for the 28 catalogue names (exact match: case and blanks count).
  bool Has(std::string_view name) const;

  // Runs one call and always returns a result, with a fresh request id ("tool_..."). A name
  // outside the catalogue gives "UNKNOWN_TOOL"; "system_get_time" is answered here; every
  // other name goes to its operation. `args` is the argument map (anything but an object
  // counts as an empty map), read as the tool's parameter schema means it
  // (schema::coerceArguments) before the operation sees it; a text longer than the bound of
  // its member (kTextBounds) gives "INVALID_ARGUMENTS" without running the operation. ctx is
  // used only by tools that talk to the LLM server.
  toolResult Execute(const Context& ctx, std::string_view name, const json::Value& args) const;

  const ToolDeps& deps() const { return deps_; }

 private:
  toolResult systemGetTime(const std::string& requestID) const;

  // Constant after construction.
  const ToolDeps deps_;
  const std::vector<ToolDefinition> defs_;
  const std::vector<std::string> names_;
  std::unordered_map<std::string, bool> known_;
  std::unordered_map<std::string, const json::Value*> parameters_;  // into defs_
  ToolOperationTable operations_;
};

// The most characters (code points) a tool stores in a text member: titles, names and short
// fields 200, notes and descriptions 4000, one recipe step 2000. Members inside recipe
// ingredients count like top-level ones.
struct TextBound {
  std::string_view member;
  std::size_t maxChars;
};
inline constexpr TextBound kTextBounds[] = {
    {"title", 200}, {"name", 200},     {"location", 200}, {"category", 200},
    {"unit", 200},  {"quantity", 200}, {"notes", 4000},   {"description", 4000}};
inline constexpr std::size_t kMaxStepChars = 2000;

// Builds the registry on the application's components.
std::unique_ptr<toolRegistry> newToolRegistry(ToolDeps deps);

// The answer of the tool-list endpoint: {"maxSteps", "mode": "native-tools", "tools"}.
struct AgentToolList {
  std::int64_t MaxSteps = 0;
  std::string Mode = "native-tools";
  std::vector<ToolDefinition> Tools;
};

constexpr auto jsonFields(const AgentToolList*) {
  using R = AgentToolList;
  return std::make_tuple(json::field("maxSteps", &R::MaxSteps), json::field("mode", &R::Mode),
                         json::field("tools", &R::Tools));
}

AgentToolList agentToolList(const toolRegistry& registry, std::int64_t maxSteps);

}  // namespace orvane
