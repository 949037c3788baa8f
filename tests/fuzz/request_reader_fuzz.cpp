// libFuzzer target: the request reader fed arbitrary connection bytes in arbitrary pieces,
// with pipelined requests, JSON-style kept bodies and multipart bodies. Checks the reader's
// contract: it never takes more than it is given, a header comes before a completed request,
// and a body never exceeds the limit it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.h"
#include "http/request_reader.h"

namespace {

using orvane::http::BodySink;
using orvane::http::MultipartReader;
using orvane::http::RequestReader;

// Totals the kept body bytes without storing them, so the sum can be held against the limit once a
// request completes.
struct Counting : BodySink {
  std::uint64_t bytes = 0;
  void write(std::string_view data) override { bytes += data.size(); }
};

struct Parts : MultipartReader::Handler {
  std::size_t parts = 0;
  void part(std::string, std::string, std::string) override { ++parts; }
  void content(std::string_view) override {}
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Between 1 and 64, so a round with input left always appends something: a first byte of 63
  // gives 64, one of 64 gives 1.
  const std::size_t piece = 1 + data[0] % 64;
  // Runs from 1 to 24736 (255 * 97 + 1), so it is never zero.
  const std::uint64_t limit = 1 + data[1] * 97u;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  RequestReader reader(orvane::http::ReaderLimits{2048, 20});
  Counting counted;
  Parts parts;
  // Lives outside the loop because a body can span several feeds, while the reader gets only a raw
  // pointer to it.
  std::unique_ptr<MultipartReader> multipart;
  std::string pending;
  bool header = false;
  std::size_t at = 0;
  while (at < input.size() || !pending.empty()) {
    if (at < input.size()) {
      std::size_t n = std::min(piece, input.size() - at);
      pending.append(input.substr(at, n));
      at += n;
    }
    auto step = reader.feed(pending);
    // Must come before the erase, which clamps its count and would silently hide a step that
    // claims too many bytes.
    check(step.consumed <= pending.size());
    pending.erase(0, step.consumed);
    switch (step.event) {
      case RequestReader::Event::NeedMore:
        // With the input used up, another feed would see the same bytes again; leaving here
        // prevents an endless loop.
        if (at >= input.size()) return 0;
        break;
      case RequestReader::Event::Header: {
        check(!header);
        header = true;
        (void)reader.method();
        (void)reader.target();
        std::string type;
        for (const auto& [k, v] : reader.headers()) {
          if (k == "Content-Type") type = v;
        }
        if (auto boundary = MultipartReader::boundaryOf(type)) {
          multipart = std::make_unique<MultipartReader>(*boundary, parts);
          reader.setBody(multipart.get(), limit);
        } else {
          // One counter serves successive requests, so it restarts here; otherwise the sum of two
          // pipelined bodies could break the limit check.
          counted.bytes = 0;
          reader.setBody(&counted, limit);
        }
        break;
      }
      case RequestReader::Event::Complete:
        check(header);
        check(counted.bytes <= limit);
        if (multipart) (void)multipart->finish();
        multipart.reset();
        header = false;
        // Readies the reader for the next pipelined request, whose first bytes may already be in
        // pending.
        reader.reset();
        break;
      case RequestReader::Event::Failed: {
        int status = reader.failureStatus();
        check(status == 400 || status == 413 || status == 431 || status == 501 || status == 505);
        return 0;
      }
    }
  }
  (void)reader.finishAtEndOfStream();
  return 0;
}
