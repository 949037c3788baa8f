// A strict reader of multipart/form-data bodies, fed as the body arrives so that an upload is
// never held twice in memory. Each part must have a Content-Disposition of form-data with a
// name; the body must end with the closing delimiter. Parts are reported with their headers,
// then their content piece by piece; what the caller keeps (and the caps on it) is the
// caller's business.
//
// Depends on the standard library only. Not thread-safe: one reader per request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_reader.h"

namespace orvane::http {

class MultipartReader final : public BodySink {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A new part begins; its content follows through content().
    virtual void part(std::string name, std::string filename, std::string content_type) = 0;
    virtual void content(std::string_view data) = 0;
  };

  static constexpr std::size_t kMaxPartHeaderBytes = 8192;
  static constexpr std::size_t kMaxParts = 100;

  // The boundary of a "multipart/form-data; boundary=..." media type; nullopt for any other
  // media type or a missing or malformed boundary (1 to 70 characters).
  static std::optional<std::string> boundaryOf(std::string_view content_type);

  MultipartReader(std::string_view boundary, Handler& handler);

  void write(std::string_view data) override;
  // True when the closing delimiter was read and every part before it was well formed.
  bool finish() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Failed };
  void process();
  bool parseHeaders(std::string_view block);

  std::string delimiter_;  // CRLF "--" boundary
  Handler& handler_;
  std::string pending_;  // bytes not yet taken: at most a delimiter's length or a header block
  State state_ = State::Preamble;
  std::size_t parts_ = 0;
};

}  // namespace orvane::http
