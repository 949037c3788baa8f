// The one embedding callback shared by the document pipeline and the tools.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane {

// Turns texts into one embedding vector each, in input order, or fails with an error whose text
// says why (no embedding model, server unreachable, ...). Blocks on the LLM server, bounded by
// the context's deadline. Called from any thread, also concurrently (the agent and the task
// scout run tools at the same time), so it must be safe for that.
using EmbedFunction = std::function<Result<std::vector<std::vector<float>>>(
    const Context& ctx, const std::vector<std::string>& texts)>;

}  // namespace orvane
