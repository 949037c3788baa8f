#include "app/system_handlers.h"

#include "app/json_body.h"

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

http::Response handleState(App& app) {
  std::string out;
  out.reserve(1 << 16);
  // The state is encoded once, straight from the live state under the read lock.
  app.db->Read([&](const State& state) {
    json::Writer w(out, json::Indent::Compact);
    json::write(w, state);
  });
  out.pop_back();  // reopen the object for the system block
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
