#include "app/app.h"

namespace orvane {

void App::startAutomation(const Context& ctx, const std::string& reason) {
  startAutomationRun(automationDeps(), ctx, reason);
}

Result<std::vector<std::vector<float>>> App::embed(const Context& ctx,
                                                   const std::vector<std::string>& texts) {
  auto vectors = ai->Embed(ctx, texts);
  if (!vectors) return std::unexpected(vectors.error());
  std::vector<std::vector<float>> out;
  out.reserve(vectors->size());
  for (const auto& v : *vectors) out.emplace_back(v.begin(), v.end());
  return out;
}

void App::activity(const std::string& kind, const std::string& message) {
  addActivity(*db, kind, message);
}

}  // namespace orvane
