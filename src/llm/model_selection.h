// Rules for naming and choosing models from the LLM server's installed list.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::llm {

// True for a blank name or "auto" in any letter case.
bool isAuto(std::string_view v);
// Trimmed, lower-cased, one trailing ":latest" removed: " Llama3:latest " -> "llama3".
std::string canonicalModel(std::string_view v);
// The first installed name (as listed) equal to the requested one in canonical form; nothing is
// found for a blank or "auto" request.
std::pair<std::string, bool> exactInstalled(std::string_view requested,
                                            const std::vector<std::string>& installed);
// True for names that look like embedding models (nomic, bge-, mxbai, ...).
bool looksEmbedding(std::string_view name);
// The preferred embedding model among the installed ones; "" when none looks like one.
std::string chooseEmbedding(const std::vector<std::string>& installed);
// The preferred chat model among the installed ones that are not embedding models; "" when
// there is none.
std::string chooseChat(const std::vector<std::string>& installed);
// The requested model when installed (second = true), else the automatic choice of its kind
// (second = false, first may be "").
std::pair<std::string, bool> chooseRequested(std::string_view requested,
                                             const std::vector<std::string>& installed,
                                             bool embedding);

}  // namespace orvane::llm
