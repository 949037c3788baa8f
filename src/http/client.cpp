/*
 * Parses http and https addresses into targets and sends single GET or POST requests to them. Send
 * runs the whole exchange on the calling thread with its own I/O loop: lookup, connect, optional
 * TLS handshake, write and read are chained handlers, each starting the next. Between turns of the
 * loop the caller's Context and the time limit are checked. The first failure or the complete
 * answer ends the loop, and the outcome is then turned into a response or an error text.
 * Connections are not reused, so calls share no network state.
 */
#include "http/client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <optional>
#include <sstream>

#include "core/duration.h"
#include "core/strings.h"

namespace orvane::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// How often a running exchange looks at its Context: Context offers no notification on
// cancellation, so it is polled between the I/O loop's turns.
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

// The whole text must be a number from 1 to 65535. "80x" fails because parsing stops before its
// end, and a number too big for int fails through the error code.
Result<int> parsePort(std::string_view text) {
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return fail("invalid port \"" + std::string(text) + "\"");
  }
  return port;
}

// Keeps at most `limit` bytes of an answer's body; past it the read stops (the rest is never
// buffered) and the answer counts as truncated.
struct LimitedBody {
  // A body type for Beast's parser. The value holds pointers only, so the string and the flag must
  // outlive the parser.
  struct value_type {
    std::string* out = nullptr;
    std::size_t limit = 0;
    bool* truncated = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    // The announced length is ignored; only bytes that really arrive count against the limit.
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        // Cannot wrap around, since the string starts empty and put never lets it grow past the
        // limit.
        std::size_t room = body_.limit - body_.out->size();
        // With a limit of 10 and 8 bytes held, a piece of 5 leaves room for 2: those are appended,
        // the flag is set and the read ends. A body of exactly 10 bytes passes untruncated.
        if (b.size() > room) {
          body_.out->append(static_cast<const char*>(b.data()), room);
          *body_.truncated = true;
          // The error is only the means to stop the parser. The read handler in Send turns it back
          // into success when the truncated flag is set.
          ec = bhttp::error::body_limit;
          return taken + room;
        }
        body_.out->append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      return taken;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

struct Origin {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
};

// Expects an origin as HttpTarget::Parse builds it, with scheme and explicit port. The last colon
// is the port separator, so "[::1]:443" after the scheme gives host "::1" and port "443".
Origin splitOrigin(const std::string& origin) {
  Origin o;
  o.tls = origin.starts_with("https://");
  std::string_view rest = std::string_view(origin).substr(origin.find("://") + 3);
  auto colon = rest.rfind(':');
  o.host = std::string(rest.substr(0, colon));
  o.port = std::string(rest.substr(colon + 1));
  if (o.host.size() >= 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
  return o;
}

// What ended an exchange that did not complete.
enum class Stop { None, Deadline, Cancelled };

}  // namespace

// Accepts a base address only: scheme, host, optional port and path. The origin it builds has a
// lower-case scheme and a port in every case, which splitOrigin relies on.
Result<HttpTarget> HttpTarget::Parse(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return fail(fmt::format("parse {}: {}", quote(url), why));
  };
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return invalid("missing protocol scheme");
  std::string scheme = asciiLower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return invalid("unsupported protocol scheme " + quote(scheme));
  }
  // Blanks, control characters and DEL are refused anywhere in the address, since host and path
  // later become part of the request's header text.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return invalid("invalid character");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  if (path.find_first_of("?#") != std::string_view::npos ||
      authority.find_first_of("?#@") != std::string_view::npos) {
    return invalid("query, fragment or user information in a base address");
  }

  std::string host;
  std::string_view port_text;
  // The brackets stay in the host, which keeps the colons of an IPv6 address apart from the one
  // before the port.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid host");
      port_text = after.substr(1);
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets leaves further colons in the
    // port text and parsePort rejects it.
    auto colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return invalid("missing host");

  int port = scheme == "https" ? 443 : 80;
  // A colon with nothing after it is accepted and means the scheme's default port.
  if (!port_text.empty()) {
    auto parsed = parsePort(port_text);
    if (!parsed) return invalid(parsed.error().message);
    port = *parsed;
  }

  HttpTarget t;
  t.url = std::string(url);
  t.origin = scheme + "://" + host + ":" + std::to_string(port);
  t.path = path.empty() ? "/" : std::string(path);
  return t;
}

// Sets fragment and query aside, lets Parse handle the rest, then puts the query back on the path.
// An address ending in "/a?x=1#top" gets the path "/a?x=1", and one without a path gets "/?x=1".
// The fragment survives only in url, which is used for error messages.
Result<HttpTarget> HttpTarget::ParseResource(std::string_view url) {
  std::string_view base = url.substr(0, url.find('#'));
  std::size_t q = base.find('?');
  auto target = Parse(base.substr(0, q));
  if (!target) return target;
  if (q != std::string_view::npos) target->path += std::string(base.substr(q));
  target->url = std::string(url);
  return target;
}

// Ignores case and returns the first match when a field occurs more than once. An absent field and
// an empty one both give "".
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiLower(k) == asciiLower(name)) return v;
  }
  return "";
}

HttpClient::HttpClient(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

// Any complete answer is a success, whatever its status code; errors mean that no usable answer
// arrived. A body cut at body_limit is a success too, with truncated set.
Result<HttpResponse> HttpClient::Send(const Context& ctx, HttpMethod method,
                                      const HttpTarget& target, std::string_view body,
                                      std::size_t body_limit,
                                      const HttpHeaders& extra_headers) const {
  const bool post = method == HttpMethod::Post;
  auto failure = [&](std::string_view reason) {
    return fail(fmt::format("{} {}: {}", post ? "Post" : "Get", quote(target.url), reason));
  };
  if (ctx.Done()) return failure(ctx.Err());

  const auto started = SteadyClock::now();
  auto limit = started + timeout_;
  // Remembers whose limit is the earlier one. With a timeout of 30 s and a context ending in 10 s,
  // the context's deadline becomes the limit for the whole exchange.
  const bool context_first = ctx.Deadline() && *ctx.Deadline() < limit;
  if (context_first) limit = *ctx.Deadline();

  const Origin origin = splitOrigin(target.origin);
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream plain(io);
  // Filled only for https. The handlers below test tls to choose between the encrypted and the
  // plain stream.
  std::optional<asio::ssl::context> tls_context;
  // Asio's TLS stream itself: Beast's wrapper only adds the coalescing of many small writes,
  // and the request is written as one buffer.
  std::optional<asio::ssl::stream<beast::tcp_stream&>> tls;
  if (origin.tls) {
    tls_context.emplace(asio::ssl::context::tls_client);
    tls_context->set_default_verify_paths();
    tls_context->set_verify_mode(asio::ssl::verify_peer);
    tls.emplace(plain, *tls_context);
    // Names the wanted host during the handshake, so a server with several certificates can pick
    // the right one.
    SSL_set_tlsext_host_name(tls->native_handle(), origin.host.c_str());
    // Peer verification alone accepts a valid certificate issued for any name; this callback also
    // ties it to the requested host.
    tls->set_verify_callback(asio::ssl::host_name_verification(origin.host));
  }
  // The one deadline for every step of the exchange.
  plain.expires_at(limit);

  bhttp::request<bhttp::string_body> req{post ? bhttp::verb::post : bhttp::verb::get, target.path,
                                         11};
  // Puts back the brackets that splitOrigin removed: "::1" with port 8080 becomes "[::1]:8080".
  req.set(bhttp::field::host, origin.host.find(':') != std::string::npos
                                  ? "[" + origin.host + "]:" + origin.port
                                  : origin.host + ":" + origin.port);
  // The socket lives only as long as this call, so the server is told not to keep the connection
  // open.
  req.set(bhttp::field::connection, "close");
  req.set(bhttp::field::accept, "*/*");
  if (post) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  // Extra fields go last, so that a caller may set its own content type.
  for (const auto& [name, value] : extra_headers) {
    // A line break in a value would end the field and let the remainder pass as further header
    // lines.
    if (value.find_first_of("\r\n") != std::string::npos) return failure("invalid header value");
    req.set(name, value);
  }
  // Derives the length field from the body, so it has to follow the body assignment.
  req.prepare_payload();
  // The request goes out as one prepared buffer. Beast's message writer would instantiate its
  // serializer's composed write for every buffer sequence the serializer produces, on the plain
  // and on the TLS stream, for the same bytes: most of this unit's compile time.
  std::ostringstream wire;
  wire << req;
  // Must stay alive until the write completes, because asio::buffer only refers to these bytes.
  const std::string request_bytes = std::move(wire).str();

  HttpResponse out;
  beast::flat_buffer buffer;
  auto parser = std::make_unique<bhttp::response_parser<LimitedBody>>();
  // Beast's own limit is switched off. It would fail an answer with a large announced length
  // before LimitedBody could keep its beginning.
  parser->body_limit(boost::none);
  parser->get().body() = LimitedBody::value_type{&out.body, body_limit, &out.truncated};

  beast::error_code result;  // the first failure, or none
  std::string step;          // what was being done when it failed
  bool done = false;
  // Only the first call counts, so handlers that run later cannot replace the original cause.
  auto finish = [&](beast::error_code ec, std::string what) {
    if (!done) {
      done = true;
      result = ec;
      step = std::move(what);
    }
  };
  auto read = [&] {
    auto on_read = [&](beast::error_code ec, std::size_t) {
      // Cut at the byte limit on purpose: the answer so far is the result.
      if (ec == bhttp::error::body_limit && out.truncated) ec = {};
      finish(ec, "read");
    };
    if (tls)
      bhttp::async_read(*tls, buffer, *parser, on_read);
    else
      bhttp::async_read(plain, buffer, *parser, on_read);
  };
  auto write = [&] {
    auto on_write = [&](beast::error_code ec, std::size_t) {
      if (ec) return finish(ec, "write");
      read();
    };
    if (tls)
      asio::async_write(*tls, asio::buffer(request_bytes), on_write);
    else
      asio::async_write(plain, asio::buffer(request_bytes), on_write);
  };
  resolver.async_resolve(
      origin.host, origin.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
        if (ec) return finish(ec, "lookup");
        // Tries the resolved endpoints in turn until one accepts.
        plain.async_connect(found, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return finish(ec, "connect");
          beast::error_code ignored;
          // A failure here costs only some latency, so it is ignored.
          plain.socket().set_option(tcp::no_delay(true), ignored);
          if (!tls) return write();
          tls->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
            if (ec) return finish(ec, "tls");
            write();
          });
        });
      });

  // The loop runs on this thread; between its turns the Context is looked at. The lookup has
  // no timer of its own: the deadline is checked here as well.
  Stop stopped = Stop::None;
  while (!done) {
    // Returns after at most one poll interval even when no handler was ready, which bounds how
    // late a cancellation is noticed.
    io.run_for(kCancelPoll);
    if (done) break;
    // When the context's deadline is the earlier limit, its expiry is left to the clock test
    // below.
    if (ctx.Cancelled() || (ctx.Done() && !context_first)) {
      stopped = ctx.Cancelled() ? Stop::Cancelled : Stop::Deadline;
    } else if (SteadyClock::now() >= limit) {
      stopped = Stop::Deadline;
    }
    if (stopped != Stop::None) {
      // Lookup, connect, TLS and transfer wait on different objects, so the resolver and the
      // stream are both cancelled whatever step is running.
      resolver.cancel();
      plain.cancel();
      beast::error_code ignored;
      plain.socket().close(ignored);
      io.run_for(std::chrono::milliseconds(100));  // let the handlers see the abort
      break;
    }
  }
  // An answer that completes while the abort is being handled leaves done set and no error, and is
  // still returned.
  if (!done || result) {
    // The context is asked first, because its end shows up in result only as an aborted operation.
    // The client's own timeout is next, and the step names the cause only if neither applies.
    if (ctx.Cancelled()) return failure("context canceled");
    if (ctx.DeadlineExceeded()) return failure("context deadline exceeded");
    // The stream's own timer may fire before the loop's clock test, so Beast's timeout error
    // counts as well.
    if (stopped != Stop::None || result == beast::error::timeout ||
        SteadyClock::now() >= started + timeout_) {
      return failure("client timeout of " + formatDuration(timeout_) + " exceeded");
    }
    if (step == "lookup" || step == "connect") return failure("connection failed");
    if (step == "tls") return failure("TLS failure (" + result.message() + ")");
    if (step == "write") return failure("failed to write the request");
    return failure("connection closed before the answer was complete");
  }
  out.status = static_cast<int>(parser->get().result_int());
  // Repeated fields are kept as separate entries in the order the parser holds them.
  for (const auto& field : parser->get()) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

}  // namespace orvane::http
