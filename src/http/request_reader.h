// Reads one HTTP/1.x request at a time from the bytes of a connection, strictly: the header
// within a size and a field-count limit, a body framed only by Content-Length or by chunked
// Transfer-Encoding (never both, and no other transfer coding), and a body that is complete
// before the request counts as read. The reader does no I/O: the connection feeds it what it
// receives, so the same code runs under the server and under the fuzzer.
//
// The header is reported on its own (Event::Header) before any body byte is taken, so that the
// caller can refuse the request, or choose where the body goes, before reading it. Body bytes
// go to a BodySink; bytes after a complete request stay unconsumed for the next request
// (pipelining).
//
// Depends on the standard library and Beast's header-only parser only. Not thread-safe: one
// reader per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::http {

// Receives the body of a request piece by piece, in order.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void write(std::string_view data) = 0;
};

struct ReaderLimits {
  std::size_t header_bytes = 32768;  // request line and all header lines together
  std::size_t header_fields = 100;
};

class RequestReader {
 public:
  enum class Event {
    NeedMore,  // every byte given was taken; feed more
    Header,    // the header is complete; call setBody, then feed the rest
    Complete,  // the whole request has been read
    Failed,    // not a valid request: answer failureStatus() and close the connection
  };
  struct Step {
    Event event;
    std::size_t consumed;  // bytes taken from the input
  };

  explicit RequestReader(ReaderLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes bytes of the connection. Once Header has been reported, the header accessors below
  // are valid until reset(). After Complete or Failed, feed nothing more before reset().
  Step feed(std::string_view data);
  // The client closed its sending side: a request cut off in the middle fails, none started is
  // not an error (returns false only for a request cut off).
  bool finishAtEndOfStream();
  // Where the body goes (nullptr: dropped) and how many body bytes are accepted at most before
  // the request fails with 413. Call after Header, before feeding the rest.
  void setBody(BodySink* sink, std::uint64_t max_bytes);
  // Ready for the next request on the same connection.
  void reset();

  // True once any byte of the current request has been taken.
  bool started() const { return started_; }
  bool headerDone() const;

  std::string_view method() const;
  std::string_view target() const;  // as sent: path and query
  int version() const;              // 10 or 11
  bool keepAlive() const;
  bool expectsContinue() const;  // "Expect: 100-continue"
  bool hasBody() const;          // a Content-Length above zero, or chunked
  // The declared Content-Length; nullopt for a chunked body or none.
  std::optional<std::uint64_t> contentLength() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // After Failed: 400 (malformed, or more than one Host), 413 (body above the limit), 431 (header
  // too large or too many fields), 501 (a transfer coding other than chunked).
  int failureStatus() const { return failure_status_; }
  const std::string& failureReason() const { return failure_reason_; }

 private:
  struct Parser;
  Step fail(int status, std::string reason, std::size_t consumed);
  bool checkHeader();

  ReaderLimits limits_;
  std::unique_ptr<Parser> parser_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool started_ = false;
  bool header_reported_ = false;
  int failure_status_ = 0;
  std::string failure_reason_;
};

}  // namespace orvane::http
