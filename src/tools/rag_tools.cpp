#include <algorithm>
#include <cstdint>
#include <limits>

#include "rag/index.h"
#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

toolResult ragSearch(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                     const json::Value& args) {
  constexpr std::string_view kName = "rag_search";
  std::string query = getString(args, "query");
  if (query.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "query fehlt");
  // The index applies its own default to a limit below 1; a huge one simply means "all".
  std::int64_t limit = std::clamp<std::int64_t>(
      getInt(args, "limit", 5), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());

  if (deps.rag == nullptr || !deps.embed) {
    return failTool(kName, requestID, kCodeRagUnavailable, "Dokumentsuche nicht verfügbar");
  }
  auto vectors = deps.embed(ctx, {query});
  if (!vectors) return failTool(kName, requestID, kCodeRagUnavailable, vectors.error().message);
  // An empty vector would match no chunk and pass for "nothing found".
  if (vectors->empty() || vectors->front().empty()) {
    return failTool(kName, requestID, kCodeRagUnavailable, "kein Embedding erzeugt");
  }
  auto hits = deps.rag->Search(vectors->front(), static_cast<int>(limit));
  return okTool(kName, requestID, recordData(hits));
}

}  // namespace orvane
