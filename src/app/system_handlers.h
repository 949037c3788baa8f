// The read-only system routes: GET "/api/state", GET "/api/health", GET "/api/agent/tools",
// and the cached-answer helpers that other polled answers share with the state answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> systemRoutes(App& app);

// A cached answer of these bytes with their strong entity tag, made from store version `version`.
std::shared_ptr<App::CachedAnswer> makeCachedAnswer(std::uint64_t version, std::string body);
// Sends a cached answer as the state answer goes out: 304 for a matching If-None-Match, gzip for
// a client that accepts it, the shared bytes otherwise.
http::Response sendCachedAnswer(const http::Request& req, App::CachedAnswer& answer,
                                std::string_view content_type);

}  // namespace orvane
