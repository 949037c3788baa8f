// Reading JSON request bodies and writing JSON answers with the system's conventions.
#pragma once

#include <expected>

#include "core/json.h"
#include "core/reply.h"
#include "http/http.h"

namespace orvane {

// Decodes the first JSON value of the body (already cut at 2 MiB by the route) into a T that
// starts value-initialised. Errors: the 400 answer "Ungültiges JSON: " + the decoder's text,
// or 413 when the body was longer than the limit and its first part does not decode, ready to
// be returned by the handler.
template <class T>
std::expected<T, http::Response> decodeJSON(const http::Request& req) {
  T out{};
  auto decoded = json::decodeFirst(req.body, out);
  if (!decoded) {
    // A body longer than the limit that does not decode from its first part: the length is
    // the cause, not the JSON.
    if (req.body_cut)
      return std::unexpected(http::Response::Text(413, http::bodyTooLargeMessage(req.body.size())));
    return std::unexpected(
        http::Response::Text(400, "Ungültiges JSON: " + decoded.error().message));
  }
  return out;
}

// The response for an endpoint's Reply: its JSON body, its bytes or its plain-text error.
inline http::Response toResponse(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      return http::Response::Json(200, json::encodeValue(reply.body));
    case Reply::Kind::Binary: {
      http::Response r;
      r.status = 200;
      r.content_type = reply.contentType;
      r.body = reply.bytes;
      return r;
    }
    case Reply::Kind::Error:
      break;
  }
  return http::Response::Text(reply.status, reply.message);
}

// A compact JSON answer of a typed value or generic value.
template <class T>
http::Response writeJSON(int status, const T& value) {
  return http::Response::Json(status, json::encode(value));
}

}  // namespace orvane
