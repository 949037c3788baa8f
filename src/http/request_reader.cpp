#include "http/request_reader.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace orvane::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

struct RequestReader::Parser {
  // A body that keeps nothing itself: it hands every piece to the connection's sink and counts,
  // so that a chunked body meets the same limit as a declared length. Declared in Parser, not
  // in the anonymous namespace: a member type of a class with linkage must have linkage too.
  struct SinkBody {
    struct value_type {
      BodySink* sink = nullptr;
      std::uint64_t max_bytes = 0;
      std::uint64_t received = 0;
    };

    class reader {
     public:
      template <bool isRequest, class Fields>
      reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

      void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
        ec = {};
        if (length && *length > body_.max_bytes) ec = bhttp::error::body_limit;
      }

      template <class ConstBufferSequence>
      std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
        ec = {};
        std::size_t taken = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          if (b.size() > body_.max_bytes - body_.received) {
            ec = bhttp::error::body_limit;
            return taken;
          }
          body_.received += b.size();
          if (body_.sink != nullptr) {
            body_.sink->write(std::string_view(static_cast<const char*>(b.data()), b.size()));
          }
          taken += b.size();
        }
        return taken;
      }

      void finish(beast::error_code& ec) { ec = {}; }

     private:
      value_type& body_;
    };
  };

  bhttp::request_parser<SinkBody> parser;
};

RequestReader::RequestReader(ReaderLimits limits) : limits_(limits) { reset(); }

RequestReader::~RequestReader() = default;

void RequestReader::reset() {
  parser_ = std::make_unique<Parser>();
  auto& p = parser_->parser;
  p.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
  // The body limit is the route's and known only once the header is read: the parser's own
  // limit is lifted, and SinkBody enforces the one setBody gives.
  p.body_limit(boost::none);
  // Not eager: the parser stops after the header, so that no body byte is taken before the
  // caller has chosen the body's sink and limit.
  p.eager(false);
  headers_.clear();
  started_ = false;
  header_reported_ = false;
  failure_status_ = 0;
  failure_reason_.clear();
}

RequestReader::Step RequestReader::fail(int status, std::string reason, std::size_t consumed) {
  failure_status_ = status;
  failure_reason_ = std::move(reason);
  return {Event::Failed, consumed};
}

bool RequestReader::checkHeader() {
  const auto& msg = parser_->parser.get();
  std::size_t count = 0;
  for (const auto& field : msg) {
    (void)field;
    ++count;
  }
  if (count > limits_.header_fields) {
    failure_status_ = 431;
    failure_reason_ = "too many header fields";
    return false;
  }
  // Two Host fields name two servers: which one the request is for is guesswork.
  if (msg.count(bhttp::field::host) > 1) {
    failure_status_ = 400;
    failure_reason_ = "more than one Host";
    return false;
  }
  // The only transfer coding taken is plain "chunked", in one field. Any other coding (gzip,
  // identity, or chunked not last), also one listed before chunked, would have the body's
  // bytes read as something they are not: refused rather than read as plain.
  if (auto codings = msg.count(bhttp::field::transfer_encoding); codings > 0) {
    auto value = msg[bhttp::field::transfer_encoding];
    std::string_view coding(value.data(), value.size());
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (codings > 1 || !equalsIgnoringCase(coding, "chunked") || !parser_->parser.chunked()) {
      failure_status_ = 501;
      failure_reason_ = "unsupported transfer coding";
      return false;
    }
  }
  if (msg.version() != 10 && msg.version() != 11) {
    failure_status_ = 505;
    failure_reason_ = "unsupported HTTP version";
    return false;
  }
  headers_.reserve(count);
  for (const auto& field : msg) {
    headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return true;
}

RequestReader::Step RequestReader::feed(std::string_view data) {
  if (failure_status_ != 0) return {Event::Failed, 0};
  auto& p = parser_->parser;
  if (!data.empty()) started_ = true;
  std::size_t total = 0;
  for (;;) {
    if (p.is_done()) return {Event::Complete, total};
    if (total == data.size() && header_reported_) return {Event::NeedMore, total};
    beast::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(data.data() + total, data.size() - total), ec);
    total += n;
    if (ec == bhttp::error::need_more) {
      if (p.is_header_done() && !header_reported_) {
        header_reported_ = true;
        if (!checkHeader()) return {Event::Failed, total};
        return {Event::Header, total};
      }
      return {Event::NeedMore, total};
    }
    if (ec == bhttp::error::header_limit) return fail(431, "header too large", total);
    if (ec == bhttp::error::body_limit) return fail(413, "body too large", total);
    if (ec) return fail(400, ec.message(), total);
    if (p.is_header_done() && !header_reported_) {
      header_reported_ = true;
      if (!checkHeader()) return {Event::Failed, total};
      return {Event::Header, total};
    }
    if (p.is_done()) return {Event::Complete, total};
    if (n == 0) return {Event::NeedMore, total};
  }
}

bool RequestReader::finishAtEndOfStream() {
  if (!started_ || parser_->parser.is_done()) return true;
  return false;
}

void RequestReader::setBody(BodySink* sink, std::uint64_t max_bytes) {
  auto& body = parser_->parser.get().body();
  body.sink = sink;
  body.max_bytes = max_bytes;
  parser_->parser.eager(true);
  auto length = parser_->parser.content_length();
  if (length && *length > max_bytes) {
    failure_status_ = 413;
    failure_reason_ = "body too large";
  }
}

bool RequestReader::headerDone() const { return parser_->parser.is_header_done(); }

std::string_view RequestReader::method() const {
  auto m = parser_->parser.get().method_string();
  return {m.data(), m.size()};
}

std::string_view RequestReader::target() const {
  auto t = parser_->parser.get().target();
  return {t.data(), t.size()};
}

int RequestReader::version() const { return static_cast<int>(parser_->parser.get().version()); }

bool RequestReader::keepAlive() const { return parser_->parser.get().keep_alive(); }

bool RequestReader::expectsContinue() const {
  const auto& msg = parser_->parser.get();
  auto it = msg.find(bhttp::field::expect);
  if (it == msg.end()) return false;
  auto v = it->value();
  return equalsIgnoringCase(std::string_view(v.data(), v.size()), "100-continue");
}

bool RequestReader::hasBody() const {
  const auto& p = parser_->parser;
  if (p.chunked()) return true;
  auto length = p.content_length();
  return length && *length > 0;
}

}  // namespace orvane::http

namespace orvane::http {

std::optional<std::uint64_t> RequestReader::contentLength() const {
  const auto& p = parser_->parser;
  if (p.chunked()) return std::nullopt;
  auto length = p.content_length();
  if (!length) return std::nullopt;
  return *length;
}

}  // namespace orvane::http
