/*
 * Takes chat requests from HTTP to the chat command and back. For each message the needed
 * components are gathered into one bundle, together with callbacks that can start kanban and scout
 * runs, and the command's result is returned as JSON. Clearing goes to the store and the agent's
 * memory together.
 */
#include "app/chat_handlers.h"

#include "agent/chat_command.h"
#include "app/json_body.h"
#include "automation/home_automation.h"
#include "core/strings.h"

namespace orvane {

namespace {

// Built for each request, but the mutex and the memory are the App's own. A copy of either would
// break the serialising of commands or lose what the agent remembers between messages.
ChatCommandDeps chatCommandDeps(App& app) {
  AgentSettings settings{agentOptions(app.context), app.context.AgentMaxSteps,
                         app.context.HistoryTokens};
  AgentDeps agent{*app.db,      app.tools.get(), *app.ai,    app.debug.get(),
                  app.timezone, *app.clock,      app.memory, settings};
  return ChatCommandDeps{
      std::move(agent),
      app.commandMu,
      app.config.http_answer_timeout,
      app.timezoneName,
      [&app](const Context& ctx, std::string reason) { app.startKanbanAI(ctx, std::move(reason)); },
      [&app](const Context& ctx, std::string reason) { app.startScout(ctx, std::move(reason)); }};
}

}  // namespace

http::Response handleAIChat(App& app, const http::Request& req) {
  auto [ctx, traceID] = tracing::EnsureTrace(req.ctx, "command");
  auto body_decoded = decodeJSON<chatRequest>(req);
  if (!body_decoded) return std::move(body_decoded.error());
  chatRequest& body = *body_decoded;
  // Trimmed before the check, so a message of blanks alone gets 400 and never reaches the agent,
  // which expects trimmed text.
  std::string message(trimSpace(body.Message));
  if (message.empty()) return http::Response::Text(400, "Nachricht fehlt");
  return writeJSON(200, runChatCommand(chatCommandDeps(app), ctx, message));
}

http::Response handleChatClear(App& app) {
  auto cleared = clearChat(*app.db, app.memory);
  if (!cleared) return http::Response::Text(500, cleared.error().message);
  return http::Response::Ok();
}

std::vector<http::Route> chatRoutes(App& app) {
  std::vector<http::Route> routes;
  routes.push_back(http::Route{http::Method::Post, "/api/ai/chat",
                               [&app](const http::Request& req) { return handleAIChat(app, req); },
                               http::Body::Json});
  routes.push_back(http::Route{http::Method::Delete, "/api/chat",
                               [&app](const http::Request&) { return handleChatClear(app); }});
  return routes;
}

}  // namespace orvane
