/*
 * Folds the hit lists of successful rag_search results into one ranking: best holds one hit per
 * document, and slot finds a document's entry again so that a higher-scoring chunk replaces it in
 * place.
 */
#include "agent/answer_sources.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace orvane {

std::vector<rag::Hit> answerSources(const std::vector<toolResult>& results) {
  std::vector<rag::Hit> best;
  std::unordered_map<std::string, std::size_t> slot;  // document id -> index in best
  for (const toolResult& r : results) {
    if (!r.Success || r.Tool != "rag_search" || !r.Data || !r.Data->is_array()) continue;
    for (const json::Value& v : *r.Data) {
      rag::Hit hit;
      if (!v.is_object() || !json::decodeValue(v, hit) || hit.DocumentID.empty()) continue;
      // best.size() is the index the new hit gets from the push_back below, so slot stays valid
      // until the sort.
      auto [it, added] = slot.try_emplace(hit.DocumentID, best.size());
      if (added) {
        best.push_back(std::move(hit));
      } else if (hit.Score > best[it->second].Score) {
        best[it->second] = std::move(hit);
      }
    }
  }
  std::stable_sort(best.begin(), best.end(),
                   [](const rag::Hit& a, const rag::Hit& b) { return a.Score > b.Score; });
  if (best.size() > kMaxAnswerSources) best.resize(kMaxAnswerSources);
  return best;
}

}  // namespace orvane
