/*
 * Sends HTTP/1.1 requests over plain TCP, turning Asio's asynchronous operations into blocking
 * calls bounded by one deadline. Send checks and serialises a request, connects if no stream is
 * held, and hands the bytes to once, which writes them and parses the answer; Exchange splits a
 * URL and does the same on a temporary connection. Both connect and once start operations whose
 * handlers set a done flag, and runUntil drives the loop on the calling thread until that flag or
 * the deadline. The optional stream is the shared state: a failed exchange or a declined
 * keep-alive drops it, so the next Send connects afresh.
 */
#include "http/exchange.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <sstream>

#include "core/strings.h"
#include "http/client.h"

namespace orvane::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// Compares against Beast's own spelling, so the match is case-sensitive: "GET" is found, "get"
// gives nullopt and Send refuses it.
std::optional<bhttp::verb> verbOf(std::string_view method) {
  for (auto v : {bhttp::verb::get, bhttp::verb::post, bhttp::verb::put, bhttp::verb::patch,
                 bhttp::verb::delete_, bhttp::verb::head}) {
    if (bhttp::to_string(v) == method) return v;
  }
  return std::nullopt;
}

// The transport failure of one attempt and whether the request may be sent again: only when
// nothing of an answer came back on a connection that was reused.
struct Attempt {
  std::string reason;
  bool retry = false;
};

}  // namespace

// The pointer leads into headers, so it holds only while this response lives and its headers are
// unchanged.
const std::string* ExchangeResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameName(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::size_t ExchangeResponse::headerCount(std::string_view name) const {
  std::size_t n = 0;
  // The bool adds 0 or 1: two "Set-Cookie" fields in any letter case count as 2.
  for (const auto& h : headers) n += sameName(h.name, name);
  return n;
}

// The order of the fields matters: stream is built on io, and since members are destroyed in
// reverse order it goes away before the loop it refers to.
struct HttpConnection::Impl {
  std::string host;
  std::string port;
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  // Lives beside the stream because a read may take in more than one answer's bytes; the surplus
  // belongs to the next read on the same connection.
  beast::flat_buffer buffer;

  // Runs the loop until the handlers are done or the deadline passes; past it every pending
  // operation is aborted and the connection closed.
  void runUntil(ExchangeDeadline deadline, const bool& done) {
    // A loop that ran out of work stays stopped, and without the restart a later exchange would
    // return at once with nothing run.
    io.restart();
    while (!done && !io.stopped()) {
      if (io.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!done) {
      // The aborted handlers run before the stream goes away.
      if (stream) {
        beast::error_code ignored;
        stream->socket().cancel(ignored);
        stream->socket().close(ignored);
      }
      // The handlers hold references to locals of connect or once (the flag, the failure, the
      // parser), so they have to be drained here, before those frames return.
      io.restart();
      io.run();
      close();
    }
  }

  void close() {
    if (!stream) return;
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
    stream.reset();
    // Bytes left over from the old connection would otherwise be parsed as the start of the next
    // one's answer.
    buffer.clear();
  }

  // Opens the connection. Returns a failure reason, or empty.
  std::string connect(ExchangeDeadline deadline) {
    close();
    stream.emplace(io);
    // The stream's timer covers the connect but not the name lookup, which is an operation of the
    // resolver.
    stream->expires_at(deadline);
    tcp::resolver resolver(io);
    bool done = false;
    std::string failed;
    resolver.async_resolve(
        host, port, [&](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) {
            failed = "name lookup failed (" + ec.message() + ")";
            done = true;
            return;
          }
          // Given the whole lookup result, this tries the addresses one after another and reports
          // an error only when none accepts. The flag stays unset until then, so runUntil keeps
          // going from the lookup into the connect.
          stream->async_connect(found, [&](beast::error_code ec, const tcp::endpoint&) {
            if (ec) {
              failed = ec == beast::error::timeout ? "deadline exceeded"
                                                   : "connection failed (" + ec.message() + ")";
            }
            done = true;
          });
        });
    runUntil(deadline, done);
    if (!done) return "deadline exceeded";
    if (!failed.empty()) {
      close();
      return failed;
    }
    beast::error_code ignored;
    // Small requests leave at once instead of waiting to be merged with later data. A failure is
    // ignored because it costs only speed.
    stream->socket().set_option(tcp::no_delay(true), ignored);
    return {};
  }

  // Does one write and one read on the open stream. Returns nullopt on success; out is filled only
  // then, so a failed first attempt leaves nothing behind for the second.
  std::optional<Attempt> once(const std::string& request_bytes, bool head,
                              ExchangeDeadline deadline, bool reused, ExchangeResponse& out) {
    // Set for each exchange, since a reused stream still carries the deadline of the one before.
    stream->expires_at(deadline);
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's parser has a default body limit; it is lifted here because the whole answer is
    // wanted. Header bytes stay capped at 1 MiB (1 << 20).
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // An answer to HEAD may announce a Content-Length with no body following; without the skip the
    // parser would wait for those bytes.
    parser.skip(head);
    bool done = false;
    std::optional<Attempt> failed;
    std::size_t got = 0;
    asio::async_write(*stream, asio::buffer(request_bytes), [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failed = Attempt{ec == beast::error::timeout
                             ? "deadline exceeded"
                             : "failed to write the request (" + ec.message() + ")",
                         reused && ec != beast::error::timeout};
        done = true;
        return;
      }
      bhttp::async_read(*stream, buffer, parser, [&](beast::error_code ec, std::size_t n) {
        got = n;
        if (ec) {
          // No byte read and none parsed on a reused connection is what a server that closed it
          // while idle looks like. Once part of an answer has arrived, the request was evidently
          // received and is not sent again.
          bool nothing = got == 0 && !parser.got_some();
          failed = Attempt{
              ec == beast::error::timeout
                  ? "deadline exceeded"
                  : "connection closed before the answer was complete (" + ec.message() + ")",
              reused && nothing && ec != beast::error::timeout};
        }
        done = true;
      });
    });
    runUntil(deadline, done);
    if (!done) return Attempt{"deadline exceeded", false};
    if (failed) {
      // Dropping the stream makes Send's next round see no connection and open a new one.
      close();
      return failed;
    }
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    out.headers.clear();
    for (const auto& f : res) {
      out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    out.body = std::move(res.body());
    out.keep_alive = res.keep_alive();
    return std::nullopt;
  }
};

// Only stores the address; the connection is opened by the first Send.
HttpConnection::HttpConnection(std::string host, int port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = std::to_string(port);
}

HttpConnection::~HttpConnection() {
  if (impl_) impl_->close();
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it. A moved-from object has a null impl_, hence the checks in the other methods.
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

bool HttpConnection::isOpen() const { return impl_ && impl_->stream.has_value(); }

void HttpConnection::Close() {
  if (impl_) impl_->close();
}

Result<ExchangeResponse> HttpConnection::Send(const ExchangeRequest& request,
                                              ExchangeDeadline deadline, bool keep_open) {
  auto failure = [&](std::string_view reason) {
    return fail(fmt::format("{} {}: {}", request.method, quote(request.target), reason));
  };
  if (!impl_) return failure("the connection was moved away");
  auto verb = verbOf(request.method);
  if (!verb) return failure("unsupported method");
  if (request.target.empty() || request.target.front() != '/') {
    return failure("the target must start with '/'");
  }

  // 11 is Beast's notation for HTTP/1.1.
  bhttp::request<bhttp::string_body> req{*verb, request.target, 11};
  bool has_host = false;
  for (const auto& h : request.headers) has_host = has_host || sameName(h.name, "Host");
  if (!has_host) {
    const std::string& host = impl_->host;
    // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" with port
    // 8080 gives "[::1]:8080".
    req.set(bhttp::field::host, host.find(':') != std::string::npos
                                    ? "[" + host + "]:" + impl_->port
                                    : host + ":" + impl_->port);
  }
  req.set(bhttp::field::accept, "*/*");
  // insert adds without replacing, so repeated fields survive, and a caller's "Accept" goes out
  // beside the default one.
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  // Set after the caller's fields so that it replaces any "Connection" among them.
  if (!keep_open) req.set(bhttp::field::connection, "close");
  req.body() = request.body;
  // An empty POST still states "Content-Length: 0", so the server knows no body follows; an empty
  // GET or HEAD omits the field.
  if (!request.body.empty() || (*verb != bhttp::verb::get && *verb != bhttp::verb::head)) {
    req.content_length(request.body.size());
  }
  // The request goes out as one prepared buffer: Beast's message writer would instantiate its
  // serializer's composed write for every buffer sequence the serializer produces, for the same
  // bytes (much of this unit's compile time).
  std::ostringstream wire;
  wire << req;
  const std::string request_bytes = std::move(wire).str();

  ExchangeResponse out;
  // The second round always runs on a fresh connection, where once never asks for a retry, so a
  // request goes out at most twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = impl_->stream.has_value();
    if (!reused) {
      auto reason = impl_->connect(deadline);
      if (!reason.empty()) return failure(reason);
    }
    auto failed = impl_->once(request_bytes, *verb == bhttp::verb::head, deadline, reused, out);
    if (!failed) break;
    if (!failed->retry || attempt == 1) return failure(failed->reason);
  }
  if (!keep_open || !out.keep_alive) impl_->close();
  return out;
}

Result<ExchangeResponse> Exchange(std::string_view method, std::string_view url,
                                  HeaderFields headers, std::string body,
                                  ExchangeDeadline deadline) {
  auto failure = [&](std::string_view reason) {
    return fail(fmt::format("{} {}: {}", method, quote(url), reason));
  };
  if (!url.starts_with("http://")) return failure("only http:// addresses are supported");
  // The address without its query, for HttpTarget's checks of scheme, host and port.
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  if (base.find('#') != std::string_view::npos || url.find('#') != std::string_view::npos) {
    return failure("a fragment is not sent");
  }
  auto target = HttpTarget::Parse(base);
  if (!target) return failure(target.error().message);
  std::string_view rest = std::string_view(target->origin).substr(7);
  // The last colon is the port's, even with IPv6: "[::1]:8080" splits into "[::1]" and 8080. The
  // brackets then come off, as Send adds them again for the Host field. This relies on the origin
  // ending in an explicit port.
  auto colon = rest.rfind(':');
  std::string host(rest.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::stoi(std::string(rest.substr(colon + 1)));

  ExchangeRequest request;
  request.method = std::string(method);
  request.target = target->path + std::string(url.substr(base.size()));
  request.headers = std::move(headers);
  request.body = std::move(body);
  HttpConnection connection(std::move(host), port);
  return connection.Send(request, deadline, false);
}

}  // namespace orvane::http
