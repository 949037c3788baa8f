#include "llm/http_client.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/strings.h"

namespace orvane::llm {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the watchdog looks at the Contexts of running exchanges: Context offers no
// notification on cancellation, so it is polled.
constexpr auto kWatchdogPoll = std::chrono::milliseconds(10);
constexpr auto kTimeoutMargin = std::chrono::milliseconds(100);

Result<int> parsePort(std::string_view text) {
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return fail("invalid port \"" + std::string(text) + "\"");
  }
  return port;
}

std::string transportReason(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "connection failed";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "connection closed before the answer was complete";
    case httplib::Error::Write:
      return "failed to write the request";
    case httplib::Error::Canceled:
      return "request canceled";
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return "TLS failure (" + httplib::to_string(err) + ")";
    case httplib::Error::Compression:
      return "failed to decompress the answer";
    default:
      return "request failed (" + httplib::to_string(err) + ")";
  }
}

}  // namespace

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
    auto colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return invalid("missing host");

  int port = scheme == "https" ? 443 : 80;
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

// Aborts exchanges whose Context is done or whose time limit has passed. One thread serves all
// exchanges of its HttpClient; it sleeps while none is running. stop() is repeated on every
// poll until the exchange ends, because a stop that comes while the connection is still being
// set up has nothing to shut down yet.
//
// stop() can block while its client connects, so it is called without mu_: an entry being
// stopped is marked, and Release waits for that mark to clear before the client may go away.
// Other exchanges are never held up by one slow stop.
class HttpClient::Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}

  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::uint64_t Watch(httplib::Client* client, const Context& ctx, SteadyClock::time_point limit) {
    std::lock_guard lock(mu_);
    std::uint64_t ticket = ++next_ticket_;
    running_.emplace(ticket, Entry{client, ctx, limit, false});
    wake_.notify_all();
    return ticket;
  }

  // After this returns, the watchdog no longer touches the client.
  void Release(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [&] {
      auto it = running_.find(ticket);
      return it == running_.end() || !it->second.stopping;
    });
    running_.erase(ticket);
  }

 private:
  struct Entry {
    httplib::Client* client;
    Context ctx;
    SteadyClock::time_point limit;
    bool stopping;  // stop() is running on the watchdog thread
  };

  void run() {
    std::unique_lock lock(mu_);
    std::vector<std::pair<std::uint64_t, httplib::Client*>> due;
    while (!shutting_down_) {
      if (running_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto now = SteadyClock::now();
      auto next = now + kWatchdogPoll;
      due.clear();
      for (auto& [ticket, e] : running_) {
        if (now >= e.limit || e.ctx.Done()) {
          e.stopping = true;
          due.emplace_back(ticket, e.client);
        } else {
          next = std::min(next, e.limit);
        }
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& [ticket, client] : due) client->stop();
        lock.lock();
        for (auto& [ticket, client] : due) running_.at(ticket).stopping = false;
        stopped_.notify_all();
      }
      wake_.wait_until(lock, next);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable stopped_;
  bool shutting_down_ = false;              // guarded by mu_
  std::uint64_t next_ticket_ = 0;           // guarded by mu_
  std::map<std::uint64_t, Entry> running_;  // guarded by mu_
  std::thread thread_;
};

HttpClient::HttpClient(std::chrono::nanoseconds timeout)
    : timeout_(timeout), watchdog_(std::make_unique<Watchdog>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Send(const Context& ctx, HttpMethod method,
                                      const HttpTarget& target, std::string_view body,
                                      std::size_t body_limit) const {
  const bool post = method == HttpMethod::Post;
  auto failure = [&](std::string_view reason) {
    return fail(fmt::format("{} {}: {}", post ? "Post" : "Get", quote(target.url), reason));
  };
  if (ctx.Done()) return failure(ctx.Err());

  const auto started = SteadyClock::now();
  auto limit = started + timeout_;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < limit) limit = *deadline;
  // The library's time-outs are only a second line behind the watchdog. They are rounded down
  // to milliseconds and count from the start of each wait, so they get a margin: they must not
  // end an exchange before its limit, or a deadline would be reported as a connection failure.
  auto left_us =
      std::chrono::duration_cast<std::chrono::microseconds>(limit - started) + kTimeoutMargin;

  httplib::Client client(target.origin);
  if (!client.is_valid()) return failure("invalid server address");
  client.set_keep_alive(false);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(left_us);
  client.set_read_timeout(left_us);
  client.set_write_timeout(left_us);

  httplib::Request req;
  req.method = post ? "POST" : "GET";
  req.path = target.path;
  if (post) {
    req.set_header("Content-Type", "application/json");
    req.body = std::string(body);
  }

  HttpResponse out;
  // Stop reading at the limit: the rest of an oversized answer is never buffered.
  req.content_receiver = [&out, body_limit](const char* data, std::size_t n, std::uint64_t,
                                            std::uint64_t) {
    std::size_t room = body_limit - out.body.size();
    if (n > room) {
      out.body.append(data, room);
      out.truncated = true;
      return false;
    }
    out.body.append(data, n);
    return true;
  };

  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool sent;
  {
    std::uint64_t ticket = watchdog_->Watch(&client, ctx, limit);
    sent = client.send(req, res, err);
    watchdog_->Release(ticket);
  }

  const bool cut_on_purpose = err == httplib::Error::Canceled && out.truncated && res.status > 0;
  if (!sent && !cut_on_purpose) {
    if (ctx.Cancelled()) return failure("context canceled");
    if (ctx.DeadlineExceeded()) return failure("context deadline exceeded");
    if (SteadyClock::now() >= started + timeout_) {
      return failure("client timeout of " + formatDuration(timeout_) + " exceeded");
    }
    return failure(transportReason(err));
  }
  out.status = res.status;
  return out;
}

}  // namespace orvane::llm
