// The chat routes: POST "/api/ai/chat" runs one command through the tool agent, DELETE
// "/api/chat" empties the chat log and the agent's memory.
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

http::Response handleAIChat(App& app, const http::Request& req);
http::Response handleChatClear(App& app);

std::vector<http::Route> chatRoutes(App& app);

}  // namespace orvane
