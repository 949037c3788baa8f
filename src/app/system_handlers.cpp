#include "app/system_handlers.h"

#include <memory>
#include <mutex>

#include "app/json_body.h"
#include "automation/home_automation.h"
#include "llm/client.h"
#include "rag/index.h"
#include "store/store.h"
#include "tools/registry.h"
#include "trace/logger.h"

namespace orvane {

namespace {

// The system block: eight keys in alphabetical order, with "ok" between "model" and "ollama"
// for the health answer.
void writeSystemBlock(App& app, json::Writer& w, bool with_ok) {
  llm::Status status = app.ai->Status();
  w.beginObject();
  w.key("agent");
  w.beginObject();
  w.key("maxSteps");
  w.integer(app.context.AgentMaxSteps);
  w.key("mode");
  w.string("native-tools");
  w.key("tools");
  json::write(w, app.tools->Names());
  w.endObject();
  w.key("context");
  json::write(w, app.context);
  w.key("debug");
  json::write(w, app.debug->config());
  w.key("embeddingModel");
  w.string(status.EmbeddingModel);
  w.key("model");
  w.string(status.Model);
  if (with_ok) {
    w.key("ok");
    w.boolean(true);
  }
  w.key("ollama");
  json::write(w, status);
  w.key("ragChunks");
  w.integer(static_cast<std::int64_t>(app.rag->Count()));
  w.key("voice");
  json::write(w, app.voice.Status(app.wakeWord));
  w.endObject();
}

// The dashboard polls the state every few seconds, usually unchanged: the encoded state is kept
// with the store version it was made from and reused while the version stays the same.
std::shared_ptr<const std::string> encodedState(App& app) {
  App::EncodedState& cache = app.encodedState;
  std::uint64_t now = app.db->Version();
  {
    std::lock_guard lock(cache.mu);
    if (cache.json && cache.version == now) return cache.json;
  }
  auto out = std::make_shared<std::string>();
  std::uint64_t version = 0;
  app.db->Read([&](const State& state, std::uint64_t v) {
    json::Writer w(*out, json::Indent::Compact);
    json::write(w, state);
    version = v;
  });
  std::lock_guard lock(cache.mu);
  if (!cache.json || version >= cache.version) {
    cache.version = version;
    cache.json = out;
  }
  return out;
}

http::Response handleState(App& app) {
  auto state = encodedState(app);
  std::string out;
  out.reserve(state->size() + 4096);
  out.append(*state, 0, state->size() - 1);  // reopen the object for the system block
  out += ",\"system\":";
  json::Writer w(out, json::Indent::Compact);
  writeSystemBlock(app, w, false);
  out += '}';
  return http::Response::Json(200, std::move(out));
}

http::Response handleHealth(App& app) {
  std::string out;
  json::Writer w(out, json::Indent::Compact);
  writeSystemBlock(app, w, true);
  return http::Response::Json(200, std::move(out));
}

}  // namespace

std::vector<http::Route> systemRoutes(App& app) {
  std::vector<http::Route> routes;
  routes.push_back(http::Route{"GET", "/api/state",
                               [&app](const http::Request&) { return handleState(app); }});
  routes.push_back(http::Route{"GET", "/api/health",
                               [&app](const http::Request&) { return handleHealth(app); }});
  routes.push_back(http::Route{"GET", "/api/agent/tools", [&app](const http::Request&) {
    return writeJSON(200, agentToolList(*app.tools, app.context.AgentMaxSteps));
  }});
  routes.push_back(http::Route{"POST", "/api/automation/run", [&app](const http::Request& req) {
    auto counts = runHomeAutomations(app.automationDeps(),
                                     req.ctx.WithTimeout(std::chrono::seconds(120)), "manual");
    return writeJSON(200, counts);
  }});
  return routes;
}

}  // namespace orvane
