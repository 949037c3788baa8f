// Reading JSON request bodies and writing JSON answers with the system's conventions.
#pragma once

#include "core/json.h"
#include "http/http.h"

namespace orvane {

// Decodes the first JSON value of the body (already cut at 2 MiB by the route) into `out`.
// On failure sets `error` to 400 "Ungültiges JSON: " + the decoder's text and returns false.
template <class T>
bool decodeJSON(const http::Request& req, T& out, http::Response& error) {
  auto decoded = json::decodeFirst(req.body, out);
  if (decoded) return true;
  error = http::Response::Text(400, "Ungültiges JSON: " + decoded.error().message);
  return false;
}

// A compact JSON answer of a typed value or generic value.
template <class T>
http::Response writeJSON(int status, const T& value) {
  return http::Response::Json(status, json::encode(value));
}

}  // namespace orvane
