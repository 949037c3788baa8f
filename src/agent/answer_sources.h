// The documents a chat answer drew on: the hits of the command's "rag_search" calls, one per
// document with its best-scoring chunk, best first, at most kMaxAnswerSources.
// Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "rag/index.h"
#include "tools/tool_result.h"

namespace orvane {

inline constexpr std::size_t kMaxAnswerSources = 7;

// Failed calls and other tools are ignored; of equal scores the hit seen first comes first.
std::vector<rag::Hit> answerSources(const std::vector<toolResult>& results);

}  // namespace orvane
