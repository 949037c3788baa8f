// What the conversational agent reaches: the store, the tool registry, the LLM client, the
// trace logger, the household zone and clock, the agent's memory slots and its generation
// settings. (The home rules run inside the store's change of every tool call.)
//
// The application record builds one AgentDeps per command from its own components; every
// referenced object outlives the run. The agent library knows nothing of the application
// record itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/timeutil.h"
#include "llm/client.h"
#include "llm/wire.h"
#include "store/store.h"
#include "text/agent_memory.h"
#include "tools/registry.h"
#include "trace/logger.h"

namespace orvane {

struct AgentSettings {
  llm::GenerationOptions options;  // num_ctx, num_predict, temperature of tool-calling requests
  std::int64_t maxSteps = 6;       // model requests per run
  std::int64_t historyTokens = 3200;
};

struct AgentDeps {
  Store& db;
  const toolRegistry* tools;  // null: the run fails with "Tool-Registry nicht initialisiert"
  llm::Client& ai;
  tracing::Logger* debug;  // null: no trace
  Zone timezone;           // the household zone for dates in replies and the planning context
  const Clock& clock;
  AgentMemory& memory;
  AgentSettings settings;
};

}  // namespace orvane
