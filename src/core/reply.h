// The answer of endpoint logic that lives in a subsystem library (document upload and search,
// transcription and speech, ...): the HTTP handlers in src/app/ only turn it into a response,
// so no subsystem needs the HTTP types. A plain value; thread-compatible.
#pragma once

#include <string>
#include <utility>

#include "core/json.h"

namespace orvane {

struct Reply {
  enum class Kind {
    Json,    // status 200, `body` as the JSON answer
    Binary,  // status 200, `bytes` as the body with `contentType`
    Error,   // `status` with `message` as a plain-text error
  };
  Kind kind = Kind::Error;
  int status = 500;
  json::Value body;
  std::string bytes;
  std::string contentType;
  std::string message;

  bool ok() const { return kind != Kind::Error; }

  static Reply json(json::Value body) {
    return Reply{Kind::Json, 200, std::move(body), {}, {}, {}};
  }
  static Reply binary(std::string bytes, std::string contentType) {
    return Reply{Kind::Binary, 200, json::Value(), std::move(bytes), std::move(contentType), {}};
  }
  static Reply error(int status, std::string message) {
    return Reply{Kind::Error, status, json::Value(), {}, {}, std::move(message)};
  }
};

}  // namespace orvane
