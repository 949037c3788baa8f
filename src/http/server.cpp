// The HTTP server on Boost.Asio: a few I/O threads, each with its own io_context, accepting,
// reading and writing asynchronously; requests read by RequestReader, handlers run on the
// worker pool.
//
// A connection lives on one I/O thread from accept to close: its completion handlers all run
// there, so its state needs no lock, and a request that the I/O thread answers itself (a quick
// route, a kept answer, a static file, a refusal) wakes no other thread. Workers reach a
// connection only by posting to its thread (one wake) or by writing the start of their answer
// to the socket themselves.
//
// One connection goes through these phases, each with its own deadline:
//   idle      waiting for the first byte of a request (the keep-alive time-out; for the first
//             request the header time-out counts from the connection's opening)
//   header    the request header within header_timeout of its first byte
//   body      the whole request within read_timeout of the same moment
//   handling  the handler runs on a worker; the answer must be written within write_timeout
//   writing   the answer goes out; then the next request (pipelined bytes first)
// A deadline is a time stored in the connection, not a timer: each I/O thread looks at its
// connections a few times a second and closes those past theirs (and, while a handler runs,
// checks whether the client has gone). So no timer is armed or cancelled per request.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/strings.h"
#include "http/http.h"
#include "http/memory_budget.h"
#include "http/multipart.h"
#include "http/request_reader.h"
#include "http/task_pool.h"
#include "http/upload_spool.h"

namespace orvane::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
// Bodies of routes that keep nothing (or keep only their first bytes) are read and dropped up
// to this size, so that the connection stays usable; a longer one is refused with 413.
constexpr std::uint64_t kMaxDroppedBody = 64ull * 1048576;
// The JSON body kept by a route that takes either an upload or JSON.
constexpr std::size_t kMaxJsonBody = 2097152;
// How often each I/O thread looks at its connections for a passed deadline, and how long a
// handler runs before its connection is looked at for a client that has gone.
constexpr auto kSweepPeriod = std::chrono::milliseconds(200);
constexpr auto kGonePoll = std::chrono::milliseconds(200);
// After the last answer of a closing connection, the client's unread rest is drained this long.
constexpr auto kLinger = std::chrono::seconds(2);
// Answers from this size on are counted against the memory budget while they are written.
constexpr std::size_t kCountedAnswer = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a worker waits for room in the socket while it writes its answer itself; the rest
// of a slow client's answer is written by the I/O threads.
constexpr auto kWorkerWriteBudget = std::chrono::milliseconds(20);

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isSecurityHeader(std::string_view name) {
  for (const auto& [k, v] : securityHeaders()) {
    if (equalsIgnoringCase(k, name)) return true;
  }
  return false;
}

// Headers the server writes itself from the answer's framing.
bool isFramingHeader(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Connection") ||
         equalsIgnoringCase(name, "Content-Type");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a malformed escape stays as written.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The path of a request target: origin form "/a/b?q", or absolute form "http://host/a/b".
std::string_view targetPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto end = target.find_first_of("?#");
  return target.substr(0, end);
}

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

struct CompiledRoute {
  Route route;
  Handler handler;                    // wrapped by the tracing layer
  Handler quick_traced;               // hands on the quick answer, wrapped by the tracing layer
  std::vector<std::string> segments;  // "{" marks a parameter
};

// A quick answer on its way through the tracing layer: set just before the layer runs, on the
// same thread, and taken by the innermost handler.
thread_local std::optional<Response> t_quick_answer;

Response takeQuickAnswer(const Request&) {
  Response res = std::move(*t_quick_answer);
  t_quick_answer.reset();
  return res;
}

// Keeps the first `limit` bytes of a body, drops the rest and notes that it did.
class KeepSink final : public BodySink {
 public:
  KeepSink(std::string& out, std::size_t limit, bool& cut) : out_(out), limit_(limit), cut_(cut) {}
  void write(std::string_view data) override {
    if (out_.size() + data.size() > limit_) cut_ = true;
    if (out_.size() < limit_) out_.append(data.substr(0, limit_ - out_.size()));
  }

 private:
  std::string& out_;
  std::size_t limit_;
  bool& cut_;
};

// Collects the parts of a form: names and types into the request's files, the contents into
// the spool, each part cut at the route's limit, all parts together at most twice that.
class FormCollector final : public MultipartReader::Handler {
 public:
  FormCollector(std::vector<UploadedFile>& files, UploadSpool& spool, std::size_t limit)
      : files_(files), spool_(spool), limit_(limit) {}
  void part(std::string name, std::string filename, std::string content_type) override {
    files_.push_back(
        UploadedFile{std::move(name), std::move(filename), std::move(content_type), {}});
    spool_.BeginPart();
    current_ = 0;
  }
  void content(std::string_view data) override {
    if (files_.empty()) return;
    std::size_t room = limit_ > current_ ? limit_ - current_ : 0;
    std::size_t total_room = 2 * limit_ > total_ ? 2 * limit_ - total_ : 0;
    std::size_t take = std::min({data.size(), room, total_room});
    spool_.Append(data.substr(0, take));
    current_ += take;
    total_ += take;
  }

 private:
  std::vector<UploadedFile>& files_;
  UploadSpool& spool_;
  std::size_t limit_;
  std::size_t current_ = 0;
  std::size_t total_ = 0;
};

std::size_t systemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  std::size_t n = 0;
  if (in >> n && n > 0) return n;
  return 4096;
}

// File descriptors are the server's only per-connection resource the kernel counts: the soft
// limit (often 1024) goes up to the hard one.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The CPUs this process may run on (taskset, cgroup cpusets), at least 1.
std::size_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

class Connection;

// One I/O thread: its own io_context, the connections that live on it, and the timer of the
// deadline sweep. Only this thread touches `open`.
struct IoThread {
  asio::io_context io{1};
  asio::steady_timer sweep{io};
  std::vector<std::shared_ptr<Connection>> open;
};

// Everything the server shares with its connections.
struct ServerCore {
  ServerOptions options;
  std::vector<CompiledRoute> routes;
  std::vector<StaticFile> files;
  HandlerWrapper tracing;
  Handler fallback;
  std::string route_error;  // a route table entry that cannot be served; Bind reports it

  // Declared before the I/O threads: connections still queued there when they are destroyed
  // release their count here.
  std::mutex clients_mu;
  std::size_t open = 0;                                  // guarded by clients_mu
  std::unordered_map<std::string, std::size_t> clients;  // guarded by clients_mu
  std::vector<Connection*> connections;                  // guarded by clients_mu
  std::atomic<bool> stopping{false};
  std::unique_ptr<MemoryBudget> budget;

  // The first thread also holds the acceptor.
  std::vector<std::unique_ptr<IoThread>> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::size_t next_thread = 0;        // used by the acceptor's thread only
  std::unique_ptr<GrowingPool> pool;  // destroyed (joined) before the I/O threads
  int port = 0;

  Handler wrap(Handler h) const { return tracing ? tracing(std::move(h)) : h; }

  void makeThreads() {
    std::size_t n = options.io_threads;
    if (n == 0) n = std::min<std::size_t>(usableCPUs(), 8);
    while (threads.size() < n) threads.push_back(std::make_unique<IoThread>());
    acceptor = std::make_unique<tcp::acceptor>(threads.front()->io);
  }

  // Counts a new connection; false when a cap is reached and no idle keep-alive connection
  // could be closed to make room (the connection is then refused).
  bool admitConnection(const std::string& client);
  void releaseConnection(Connection* connection, const std::string& client);

  // The route for a method and path; nullptr for the catch-all.
  const CompiledRoute* find(std::string_view method, const std::vector<std::string>& segments,
                            std::vector<std::string>& params) const {
    auto parsed = parseMethod(method == "HEAD" ? "GET" : method);
    if (!parsed) return nullptr;
    // Each segment is decoded once, not once per route tried.
    std::vector<std::string> decoded;
    decoded.reserve(segments.size());
    for (const auto& segment : segments) decoded.push_back(percentDecode(segment));
    for (const auto& r : routes) {
      if (r.route.method != *parsed || r.segments.size() != segments.size()) continue;
      params.clear();
      bool match = true;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        const std::string& want = r.segments[i];
        if (!want.empty() && want.front() == '{') {
          if (decoded[i].empty() || decoded[i].find('/') != std::string::npos)
            match = false;
          else
            params.push_back(decoded[i]);
        } else if (decoded[i] != want) {
          match = false;
        }
      }
      if (match) return &r;
    }
    return nullptr;
  }

  void accept();
  void sweep(IoThread& thread);
  void run(IoThread& thread);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, IoThread& thread, tcp::socket socket, std::string client)
      : server_(server),
        thread_(thread),
        socket_(std::move(socket)),
        client_(std::move(client)),
        reader_(ReaderLimits{server.options.max_header_bytes, server.options.max_header_fields}) {}

  ~Connection() {
    giveBack();
    server_.releaseConnection(this, client_);
  }

  const std::string& client() const { return client_; }
  // When the connection began to wait for another request after an answer; 0 while it is not
  // such an idle keep-alive connection. Read by the acceptor's thread.
  std::int64_t idleSince() const { return idle_since_.load(std::memory_order_relaxed); }

  // On the connection's thread, once: joins the thread's sweep and starts reading.
  void start() {
    slot_ = thread_.open.size();
    thread_.open.push_back(shared_from_this());
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // The first request's header counts from the connection's opening, so a client that
    // connects and says nothing is gone after the header time-out.
    beginRequest(SteadyClock::now());
    readMore();
  }

  // From another thread: closes the connection to make room for a new one, if it is still an
  // idle keep-alive connection when its thread gets to it.
  void evict() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Idle && self->served_ > 0) self->close();
    });
  }

  // ---- the thread's sweep ----

  // True when the sweep has something to do here at `now`.
  bool due(SteadyClock::time_point now) const {
    return now >= deadline_ || (phase_ == Phase::Handling && now - handling_since_ >= kGonePoll);
  }

  void onSweep(SteadyClock::time_point now) {
    if (now >= deadline_) {
      if (lingering_) {
        finalClose();
      } else {
        close();
      }
      return;
    }
    if (phase_ == Phase::Handling) checkGone();
  }

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Closed };

  // ---- deadlines ----

  void arm(SteadyClock::time_point at) { deadline_ = at; }

  void beginRequest(SteadyClock::time_point first_byte) {
    phase_ = Phase::Reading;
    idle_since_.store(0, std::memory_order_relaxed);
    head_ = false;
    keep_alive_ = true;
    request_start_ = first_byte;
    arm(first_byte + server_.options.header_timeout);
  }

  // ---- the memory budget ----

  // Takes n more bytes for this request; false when the budget has no room.
  bool take(std::size_t n) {
    if (!server_.budget->Take(n)) return false;
    held_ += n;
    return true;
  }
  void charge(std::size_t n) {
    server_.budget->Charge(n);
    held_ += n;
  }
  void giveBack() {
    if (held_ > 0) server_.budget->Give(held_);
    held_ = 0;
  }

  // ---- reading ----

  void readMore() {
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (phase_ == Phase::Closed) return;
    if (ec) {
      // End of stream: a request cut off is dropped unanswered (its handler never runs); the
      // client has nothing more to say either way.
      close();
      return;
    }
    if (phase_ == Phase::Idle) beginRequest(SteadyClock::now());
    pending_.append(read_buffer_.data(), n);
    process();
  }

  // Feeds the buffered bytes to the reader until it needs more, has a whole request, or fails.
  void process() {
    for (;;) {
      auto step = reader_.feed(pending_);
      pending_.erase(0, step.consumed);
      switch (step.event) {
        case RequestReader::Event::NeedMore:
          readMore();
          return;
        case RequestReader::Event::Header:
          if (!onHeader()) return;
          if (reader_.expectsContinue() && reader_.version() == 11 && reader_.hasBody()) {
            writeRaw(kContinue, [self = shared_from_this()] { self->process(); });
            return;
          }
          continue;
        case RequestReader::Event::Complete:
          onComplete();
          return;
        case RequestReader::Event::Failed:
          if (reader_.headerDone()) noteStart();
          respond(Response::Text(reader_.failureStatus(),
                                 std::string(reasonPhrase(reader_.failureStatus()))),
                  /*close_after=*/true);
          return;
      }
    }
  }

  void noteStart() {
    if (!logged_start_) {
      logged_start_ = true;
      handler_start_ = SteadyClock::now();
      log_method_ = std::string(reader_.method());
      log_path_ = std::string(targetPath(reader_.target()));
    }
  }

  // The header is read: admission, routing and the body's destination. False when the request
  // was answered already.
  bool onHeader() {
    noteStart();
    request_ = std::make_shared<Request>();
    Request& req = *request_;
    req.method = std::string(reader_.method());
    std::string_view target = reader_.target();
    std::string_view raw_path = targetPath(target);
    req.path = percentDecode(raw_path);
    if (target.find('?') != std::string_view::npos) {
      req.query = std::string(target.substr(target.find('?') + 1));
    }
    for (const auto& [k, v] : reader_.headers()) req.headers.emplace(k, v);
    // An absolute-form target names the server itself: its host is the request's Host (a
    // Host field beside it is ignored), so that the Host check sees the name the client asked
    // for.
    if (auto authority = targetAuthority(target)) {
      for (auto it = req.headers.begin(); it != req.headers.end();) {
        it = equalsIgnoringCase(it->first, "Host") ? req.headers.erase(it) : std::next(it);
      }
      req.headers.emplace("Host", std::string(*authority));
    }
    head_ = req.method == "HEAD";
    version_ = reader_.version();
    keep_alive_ = reader_.keepAlive();

    if (server_.options.admit) {
      std::optional<Response> refused;
      try {
        refused = server_.options.admit(req);
      } catch (...) {
        refused = Response::Text(500, "Interner Serverfehler");
      }
      if (refused) {
        respond(std::move(*refused), /*close_after=*/true);
        return false;
      }
    }

    route_ = server_.find(req.method, splitSegments(raw_path), req.params);
    sink_.reset();
    multipart_.reset();
    collector_.reset();
    spool_.reset();
    std::uint64_t max_body = kMaxDroppedBody;
    // What a kept body costs in memory: the declared length, or for a chunked one the most
    // that is kept.
    auto kept = [&](std::uint64_t most) -> std::size_t {
      if (!reader_.hasBody()) return 0;
      auto declared = reader_.contentLength();
      return static_cast<std::size_t>(declared ? std::min(*declared, most) : most);
    };
    std::size_t cost = 0;
    if (route_ != nullptr && route_->route.body == Body::Json) {
      cost = kept(route_->route.limit);
    } else if (route_ != nullptr && (route_->route.body == Body::Multipart ||
                                     route_->route.body == Body::MultipartOrJson)) {
      // An upload costs twice its bytes: read back from the spool for the handler, and the
      // handler's own working copy (the extracted text, the converted audio).
      cost = 2 * kept(2ull * route_->route.limit);
    }
    if (!take(cost)) {
      Response busy = Response::Text(503, kBusyRefused);
      busy.headers.emplace_back("Retry-After", std::string(kBusyRetryAfter));
      respond(std::move(busy), /*close_after=*/true);
      return false;
    }
    if (route_ != nullptr && route_->route.body == Body::Json) {
      sink_ = std::make_unique<KeepSink>(req.body, route_->route.limit, req.body_cut);
      max_body = std::max<std::uint64_t>(kMaxDroppedBody, route_->route.limit);
      reader_.setBody(sink_.get(), max_body);
    } else if (route_ != nullptr && route_->route.body == Body::MultipartOrJson &&
               !MultipartReader::boundaryOf(req.header("Content-Type")) &&
               asciiLower(req.header("Content-Type")).starts_with("application/json")) {
      sink_ = std::make_unique<KeepSink>(req.body, kMaxJsonBody, req.body_cut);
      max_body = std::max<std::uint64_t>(kMaxDroppedBody, kMaxJsonBody);
      reader_.setBody(sink_.get(), max_body);
    } else if (route_ != nullptr && (route_->route.body == Body::Multipart ||
                                     route_->route.body == Body::MultipartOrJson)) {
      std::size_t limit = route_->route.limit;
      max_body = 2ull * limit + 1048576;
      auto boundary = MultipartReader::boundaryOf(req.header("Content-Type"));
      spool_ = std::make_shared<UploadSpool>();
      if (boundary && reader_.hasBody() && spool_->Open()) {
        collector_ = std::make_unique<FormCollector>(req.files, *spool_, limit);
        multipart_ = std::make_unique<MultipartReader>(*boundary, *collector_);
        reader_.setBody(multipart_.get(), max_body);
      } else {
        req.multipart_error = true;
        reader_.setBody(nullptr, max_body);
      }
    } else {
      reader_.setBody(nullptr, max_body);
    }
    // The header is in: the whole request has until the request time-out.
    arm(request_start_ + server_.options.read_timeout);
    return true;
  }

  // The host of an absolute-form target ("http://host:port/path"), nullopt for origin form.
  static std::optional<std::string_view> targetAuthority(std::string_view target) {
    std::size_t scheme = target.starts_with("http://") ? 7 : target.starts_with("https://") ? 8 : 0;
    if (scheme == 0) return std::nullopt;
    std::string_view rest = target.substr(scheme);
    return rest.substr(0, rest.find_first_of("/?#"));
  }

  void onComplete() {
    if (multipart_ && !multipart_->finish()) request_->multipart_error = true;
    phase_ = Phase::Handling;
    arm(SteadyClock::now() + server_.options.write_timeout);
    request_->ctx = Context::Background().WithCancel();
    ctx_ = request_->ctx;
    probe_sent_ = false;
    {
      std::lock_guard lock(socket_mu_);
      answer_started_ = false;
    }
    const CompiledRoute* route = route_;
    if (route == nullptr) {
      // The static files: embedded, answered here.
      answerHere(server_.fallback);
      return;
    }
    if (route->route.quick) {
      answerHere(route->handler);
      return;
    }
    if (route->route.quick_answer && !spool_) {
      std::optional<Response> ready;
      try {
        ready = route->route.quick_answer(*request_);
      } catch (...) {
        ready.reset();  // the handler gives the answer, or the error, itself
      }
      if (ready) {
        t_quick_answer = std::move(ready);
        answerHere(route->quick_traced);
        return;
      }
    }
    handling_since_ = SteadyClock::now();
    server_.pool->enqueue(
        [self = shared_from_this(), handler = &route->handler, req = request_, spool = spool_] {
          Response res;
          bool failed = false;
          try {
            if (spool && !req->multipart_error && !spool->Load(req->files)) {
              req->multipart_error = true;
            }
            res = (*handler)(*req);
          } catch (const std::bad_alloc&) {
            res = Response::Text(503, kBusyRefused);
            res.headers.emplace_back("Retry-After", std::string(kBusyRetryAfter));
            failed = true;
          } catch (...) {
            res = Response::Text(500, "Interner Serverfehler");
            failed = true;
          }
          if (res.stream && !failed) {
            self->streamFromWorker(std::move(res));
            return;
          }
          self->answerFromWorker(std::move(res), failed);
        });
  }

  // A quick route's handler (or a quick answer, or a static file), run here on the connection's
  // thread: no hand-over to a worker and back. The handler answers at once and never blocks
  // (see Route::quick); the answer goes out as a refusal does. A streamed answer is still
  // produced on a worker.
  void answerHere(const Handler& handler) {
    Response res;
    bool failed = false;
    try {
      res = handler(*request_);
    } catch (...) {
      res = Response::Text(500, "Interner Serverfehler");
      failed = true;
    }
    if (res.stream && !failed) {
      auto held = std::make_shared<Response>(std::move(res));
      handling_since_ = SteadyClock::now();
      server_.pool->enqueue(
          [self = shared_from_this(), held] { self->streamFromWorker(std::move(*held)); });
      return;
    }
    respond(std::move(res), failed);
  }

  // Runs on the handler's worker: sends what the socket takes at once, so that the answer does
  // not wait for an I/O thread to be scheduled; the rest (a large body) and what follows the
  // answer go on on the connection's thread. The socket has no operation pending while its
  // handler runs; socket_mu_ keeps a close on that thread from racing with this write.
  void answerFromWorker(Response res, bool failed) {
    auto held = std::make_shared<Response>(std::move(res));
    const bool close_after = closesAfter(failed);
    std::string_view body = held->bodyView();
    auto header =
        std::make_shared<std::string>(headerBlock(*held, false, body.size(), close_after));
    const std::size_t total = header->size() + (head_ ? 0 : body.size());
    std::size_t written = 0;
    bool broken = false;
    // A fast client takes a large body within a few milliseconds: the worker waits that long
    // for room in the socket, no longer, so that a slow reader never holds a worker.
    const auto give_up = SteadyClock::now() + kWorkerWriteBudget;
    while (written < total && !broken) {
      {
        std::lock_guard lock(socket_mu_);
        if (!socket_.is_open()) break;
        answer_started_ = true;
        iovec parts[2];
        int count = 0;
        if (written < header->size()) {
          parts[count++] = {header->data() + written, header->size() - written};
        }
        std::size_t body_done = written > header->size() ? written - header->size() : 0;
        if (!head_ && body_done < body.size()) {
          parts[count++] = {const_cast<char*>(body.data()) + body_done, body.size() - body_done};
        }
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          broken = true;
          break;
        }
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - SteadyClock::now());
      if (left.count() <= 0) break;
      // Without the lock: a close on the connection's thread may come meanwhile; the next send
      // checks.
      pollfd p{socket_.native_handle(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), held, header, written, broken, close_after] {
                 if (self->phase_ == Phase::Closed) {
                   self->logAnswered();
                   return;
                 }
                 if (broken) {
                   self->answered(false, close_after);
                   return;
                 }
                 self->finishAnswer(held, header, written, close_after);
               });
  }

  // Writes what is left of an answer after its first `written` bytes.
  void finishAnswer(std::shared_ptr<Response> held, std::shared_ptr<std::string> header,
                    std::size_t written, bool close_after) {
    phase_ = Phase::Writing;
    std::string_view body = held->bodyView();
    if (head_) body = {};
    std::size_t header_left = written < header->size() ? header->size() - written : 0;
    std::size_t body_done = written > header->size() ? written - header->size() : 0;
    if (header_left == 0 && body_done >= body.size()) {
      answered(true, close_after);
      return;
    }
    if (held->body.size() >= kCountedAnswer) charge(held->body.size());
    arm(SteadyClock::now() + server_.options.write_timeout);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(header->data() + (header->size() - header_left), header_left),
        asio::buffer(body.data() + body_done, body.size() - body_done)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), held, header, close_after](
                          const boost::system::error_code& ec, std::size_t) {
                        self->answered(!ec, close_after);
                      });
  }

  // ---- a client that goes away while its handler runs ----

  // A reset connection shows as an error on the socket. A closed one looks just like a
  // half-closed one (end of stream) until something is sent: then a closed client answers
  // with a reset. So at the end of stream an HTTP/1.1 client gets one "100 Continue" (which
  // every HTTP/1.1 client skips), and a reset after it cancels the request. Called by the
  // sweep while the handler runs.
  void checkGone() {
    bool gone = false;
    {
      // Once the worker has begun the answer, no probe may come between its bytes.
      std::lock_guard lock(socket_mu_);
      if (answer_started_) return;
      pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0) {
        if ((p.revents & (POLLERR | POLLHUP)) != 0) {
          gone = true;
        } else if ((p.revents & POLLRDHUP) != 0 && !probe_sent_ && version_ == 11) {
          probe_sent_ = true;
          gone =
              ::send(p.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
              errno != EAGAIN;
        }
      }
    }
    if (gone) close();
  }

  // ---- writing ----

  std::string headerBlock(const Response& res, bool chunked, std::size_t length, bool close_after) {
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += fmt::format_int(res.status).str();
    out += ' ';
    out += reasonPhrase(res.status);
    out += "\r\n";
    std::string_view type = res.content_type;
    for (const auto& [k, v] : res.headers) {
      if (type.empty() && equalsIgnoringCase(k, "Content-Type")) type = v;
    }
    out += "Content-Type: ";
    out += type.empty() ? std::string_view("text/plain; charset=utf-8") : type;
    out += "\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += "Content-Length: ";
      out += fmt::format_int(length).str();
      out += "\r\n";
    }
    for (const auto& [k, v] : securityHeaders()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    for (const auto& [k, v] : res.headers) {
      if (isSecurityHeader(k) || isFramingHeader(k)) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (close_after) {
      out += "Connection: close\r\n";
    } else if (version_ == 10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool closesAfter(bool asked) const { return asked || !keep_alive_ || server_.stopping; }

  void respond(Response res, bool close_after) {
    close_after = closesAfter(close_after);
    phase_ = Phase::Writing;
    arm(SteadyClock::now() + server_.options.write_timeout);
    std::string_view body = res.bodyView();
    std::string header = headerBlock(res, false, body.size(), close_after);
    if (head_) body = {};
    // Most answers given here are small: try to send them at once, without an operation.
    std::size_t written = 0;
    {
      iovec parts[2] = {{header.data(), header.size()},
                        {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = body.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        answered(false, close_after);
        return;
      }
      if (n > 0) written = static_cast<std::size_t>(n);
    }
    if (written == header.size() + body.size()) {
      answered(true, close_after);
      return;
    }
    auto held = std::make_shared<Response>(std::move(res));
    finishAnswer(held, std::make_shared<std::string>(std::move(header)), written, close_after);
  }

  void writeRaw(std::string_view bytes, std::function<void()> then) {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [self = shared_from_this(), then = std::move(then)](
                          const boost::system::error_code& ec, std::size_t) {
                        if (ec) {
                          self->close();
                          return;
                        }
                        then();
                      });
  }

  // Runs on the handler's worker: the header, then the producer's pieces as chunks, each
  // written before the next is produced.
  void streamFromWorker(Response res) {
    bool close_after = false;
    std::promise<bool> header_done;
    auto header_written = header_done.get_future();
    asio::post(socket_.get_executor(), [&] {
      if (phase_ == Phase::Closed) {
        header_done.set_value(false);
        return;
      }
      phase_ = Phase::Writing;
      // HTTP/1.0 knows no chunks: the body ends with the connection.
      close_after = closesAfter(version_ == 10);
      header_.clear();
      header_ = headerBlock(res, version_ == 11, 0, close_after);
      asio::async_write(
          socket_, asio::buffer(header_),
          [&header_done, self = shared_from_this()](const boost::system::error_code& ec,
                                                    std::size_t) { header_done.set_value(!ec); });
    });
    bool ok = waitFor(header_written);
    if (ok && !head_) {
      const bool chunked = version_ == 11;
      try {
        res.stream([&](std::string_view chunk) {
          if (!ok || chunk.empty()) return ok;
          std::string framed;
          if (chunked) framed = fmt::format("{:x}\r\n", chunk.size());
          framed.append(chunk);
          if (chunked) framed += "\r\n";
          ok = sendFromWorker(framed);
          return ok;
        });
      } catch (...) {
        // The header is out: the only honest end of a failed answer is a cut connection.
        ok = false;
      }
      if (ok && chunked) ok = sendFromWorker("0\r\n\r\n");
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), ok, close_after] {
      if (self->phase_ == Phase::Closed) {
        self->logAnswered();
        return;
      }
      self->answered(ok, close_after);
    });
  }

  bool waitFor(std::future<bool>& done) {
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (server_.stopping) return false;
    }
    return done.get();
  }

  // Writes bytes from a worker thread and waits until they are sent; false once the client
  // has gone, the answer's deadline passed, or the server stops.
  bool sendFromWorker(const std::string& bytes) {
    std::promise<bool> sent;
    auto future = sent.get_future();
    asio::post(socket_.get_executor(), [&sent, &bytes, self = shared_from_this()] {
      if (self->phase_ == Phase::Closed) {
        sent.set_value(false);
        return;
      }
      asio::async_write(
          self->socket_, asio::buffer(bytes),
          [&sent, self](const boost::system::error_code& ec, std::size_t) { sent.set_value(!ec); });
    });
    return waitFor(future);
  }

  // The answer is out (or failed): the log line, then the next request or the end.
  void logAnswered() {
    if (logged_start_) {
      logLine(requestLogLine(log_method_, log_path_, SteadyClock::now() - handler_start_));
    }
    logged_start_ = false;
  }

  void answered(bool ok, bool close_after) {
    logAnswered();
    giveBack();
    request_.reset();
    route_ = nullptr;
    sink_.reset();
    multipart_.reset();
    collector_.reset();
    spool_.reset();
    if (!ok) {
      if (ctx_) ctx_->Cancel();
      close();
      return;
    }
    if (close_after) {
      // Half-close first so the client reads the whole answer before the connection ends.
      boost::system::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      phase_ = Phase::Closed;
      lingerAndClose();
      return;
    }
    ctx_.reset();
    reader_.reset();
    phase_ = Phase::Idle;
    ++served_;
    if (!pending_.empty()) {
      // A pipelined request is waiting in the buffer already.
      beginRequest(SteadyClock::now());
      process();
      return;
    }
    idle_since_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    arm(SteadyClock::now() + server_.options.idle_timeout);
    readMore();
  }

  // After the last answer the client's unread rest is drained briefly, so that closing does
  // not reset the connection (which could destroy the answer in flight).
  void lingerAndClose() {
    lingering_ = true;
    arm(SteadyClock::now() + kLinger);
    drain();
  }

  void drain() {
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) {
            self->finalClose();
            return;
          }
          self->drain();
        });
  }

  void close() {
    if (phase_ == Phase::Closed && !socket_.is_open()) return;
    if (ctx_) ctx_->Cancel();
    phase_ = Phase::Closed;
    finalClose();
  }

  // The socket is closed and the connection leaves its thread's sweep; what still holds it
  // (a running handler) finds it closed.
  void finalClose() {
    idle_since_.store(0, std::memory_order_relaxed);
    deadline_ = SteadyClock::time_point::max();
    {
      boost::system::error_code ignored;
      std::lock_guard lock(socket_mu_);
      socket_.close(ignored);
    }
    // Every caller holds the connection itself, so dropping the sweep's hold here never ends
    // the connection under its own feet.
    auto& open = thread_.open;
    if (slot_ < open.size() && open[slot_].get() == this) {
      if (slot_ + 1 < open.size()) {
        std::swap(open[slot_], open.back());
        open[slot_]->slot_ = slot_;
      }
      open.pop_back();
      slot_ = static_cast<std::size_t>(-1);
    }
  }

  ServerCore& server_;
  IoThread& thread_;
  tcp::socket socket_;
  const std::string client_;
  RequestReader reader_;
  std::array<char, kReadChunk> read_buffer_{};
  std::string pending_;  // received, not yet taken by the reader
  std::string header_;   // a streamed answer's header while it is written

  Phase phase_ = Phase::Idle;
  std::size_t slot_ = static_cast<std::size_t>(-1);  // index in thread_.open
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  bool lingering_ = false;
  SteadyClock::time_point handling_since_;
  SteadyClock::time_point request_start_;
  std::shared_ptr<Request> request_;
  const CompiledRoute* route_ = nullptr;
  std::unique_ptr<KeepSink> sink_;
  std::shared_ptr<UploadSpool> spool_;
  std::unique_ptr<FormCollector> collector_;
  std::unique_ptr<MultipartReader> multipart_;
  std::optional<Context> ctx_;  // the running handler's, to cancel
  std::size_t held_ = 0;        // bytes taken from the memory budget for this request
  std::uint64_t served_ = 0;    // answers given on this connection
  std::atomic<std::int64_t> idle_since_{0};
  bool head_ = false;
  bool keep_alive_ = true;
  int version_ = 11;
  bool probe_sent_ = false;
  // A worker writes the start of its answer itself (answerFromWorker); these keep that write
  // apart from a close or a probe on the connection's thread.
  std::mutex socket_mu_;
  bool answer_started_ = false;  // guarded by socket_mu_; reset for each request

  bool logged_start_ = false;
  SteadyClock::time_point handler_start_;
  std::string log_method_;
  std::string log_path_;
};

bool ServerCore::admitConnection(const std::string& client) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(clients_mu);
    auto& mine = clients[client];
    const bool client_full = mine >= options.max_connections_per_client;
    if (open >= options.max_connections || client_full) {
      // At a cap: the longest-idle keep-alive connection (of this client, when its own cap is
      // the one reached) is closed to make room, as long as there is one. Its count goes when
      // it has closed, so the cap is passed by the connections being closed for a moment.
      std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
      Connection* pick = nullptr;
      for (Connection* c : connections) {
        std::int64_t since = c->idleSince();
        if (since == 0 || since >= oldest) continue;
        if (client_full && c->client() != client) continue;
        oldest = since;
        pick = c;
      }
      if (pick != nullptr) victim = pick->weak_from_this().lock();
      if (!victim) {
        if (mine == 0) clients.erase(client);
        return false;
      }
    }
    ++open;
    ++mine;
  }
  if (victim) victim->evict();
  return true;
}

void ServerCore::releaseConnection(Connection* connection, const std::string& client) {
  std::lock_guard lock(clients_mu);
  auto found = std::find(connections.rbegin(), connections.rend(), connection);
  if (found != connections.rend()) {
    *found = connections.back();
    connections.pop_back();
  }
  --open;
  auto it = clients.find(client);
  if (it != clients.end() && --it->second == 0) clients.erase(it);
}

void ServerCore::accept() {
  IoThread& target = *threads[next_thread];
  next_thread = (next_thread + 1) % threads.size();
  acceptor->async_accept(
      target.io, [this, &target](const boost::system::error_code& ec, tcp::socket socket) {
        if (stopping) return;
        if (!ec) {
          boost::system::error_code addr_ec;
          auto remote = socket.remote_endpoint(addr_ec);
          std::string client = addr_ec ? std::string() : remote.address().to_string();
          if (admitConnection(client)) {
            auto connection =
                std::make_shared<Connection>(*this, target, std::move(socket), std::move(client));
            {
              std::lock_guard lock(clients_mu);
              connections.push_back(connection.get());
            }
            if (&target == threads.front().get()) {
              connection->start();
            } else {
              asio::post(target.io, [connection] { connection->start(); });
            }
          } else {
            boost::system::error_code ignored;
            socket.close(ignored);
          }
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of file descriptors: pause briefly instead of spinning on the failing accept.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        accept();
      });
}

void ServerCore::sweep(IoThread& thread) {
  thread.sweep.expires_after(kSweepPeriod);
  thread.sweep.async_wait([this, &thread](const boost::system::error_code& ec) {
    if (ec || stopping) return;
    const auto now = SteadyClock::now();
    std::vector<std::shared_ptr<Connection>> due;
    for (const auto& c : thread.open) {
      if (c->due(now)) due.push_back(c);
    }
    for (const auto& c : due) c->onSweep(now);
    sweep(thread);
  });
}

// Runs one I/O thread's loop until the server stops. An exception out of a completion handler
// (an allocation that failed) ends that handler only: the loop goes on, and the connection it
// left half done is closed by its deadline.
void ServerCore::run(IoThread& thread) {
  while (!thread.io.stopped()) {
    try {
      thread.io.run();
    } catch (const std::exception& e) {
      logLine(std::string("http: I/O-Thread: ") + e.what());
    } catch (...) {
      logLine("http: I/O-Thread: unbekannter Fehler");
    }
  }
}

}  // namespace

struct Server::Impl : ServerCore {};

Server::Server(ServerOptions options, std::vector<Route> routes, std::vector<StaticFile> files,
               HandlerWrapper tracing)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->files = std::move(files);
  impl_->tracing = std::move(tracing);
  Impl* impl = impl_.get();
  for (auto& route : routes) {
    CompiledRoute compiled;
    if (route.pattern.empty() || route.pattern.front() != '/' || methodName(route.method).empty()) {
      impl_->route_error = "route table: cannot serve \"" + route.pattern + "\"";
    }
    compiled.segments = splitSegments(route.pattern);
    for (const auto& segment : compiled.segments) {
      if (!segment.empty() && segment.front() == '{' && segment.back() != '}') {
        impl_->route_error = "route table: unclosed \"{\" in \"" + route.pattern + "\"";
      }
    }
    compiled.handler = impl_->wrap(route.handler);
    if (route.quick_answer) compiled.quick_traced = impl_->wrap(takeQuickAnswer);
    compiled.route = std::move(route);
    impl_->routes.push_back(std::move(compiled));
  }
  impl_->fallback =
      impl_->wrap([impl](const Request& r) { return serveStatic(impl->files, r.path); });
  impl_->budget = std::make_unique<MemoryBudget>(impl_->options.memory_budget);
  impl_->makeThreads();
  impl_->pool = std::make_unique<GrowingPool>(impl_->options.max_workers);
}

Server::~Server() {
  Stop();
  impl_->pool->shutdown();
}

Result<void> Server::Bind(const std::string& address) {
  if (!impl_->route_error.empty()) return fail(impl_->route_error);
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto [host, port] = *hp;
  raiseFileLimit();

  auto& acceptor = *impl_->acceptor;
  auto failure = [&](const boost::system::error_code& ec) {
    std::string reason =
        ec == asio::error::address_in_use ? "address already in use" : ec.message();
    return fail("listen tcp " + address + ": bind: " + reason);
  };
  auto open = [&](const tcp::endpoint& endpoint, bool dual) -> boost::system::error_code {
    boost::system::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // Only SO_REUSEADDR: a restart binds at once, and a second instance fails on a port in use
    // instead of silently sharing it.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (dual) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    return ec;
  };

  boost::system::error_code ec;
  if (host.empty()) {
    ec = open(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), true);
    // No IPv6 on this machine: all IPv4 interfaces.
    if (ec && ec != asio::error::address_in_use) {
      ec = open(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), false);
    }
  } else {
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      ec = open(tcp::endpoint(literal, static_cast<unsigned short>(port)), false);
    } else {
      tcp::resolver resolver(impl_->threads.front()->io);
      auto found = resolver.resolve(host, std::to_string(port), ec);
      if (ec) return fail("listen tcp " + address + ": lookup " + host + ": " + ec.message());
      ec = asio::error::host_not_found;
      for (const auto& entry : found) {
        ec = open(entry.endpoint(), false);
        if (!ec) break;
      }
    }
  }
  if (ec) return failure(ec);
  acceptor.listen(static_cast<int>(systemBacklog()), ec);
  if (ec) return fail("listen tcp " + address + ": listen: " + ec.message());
  impl_->port = acceptor.local_endpoint(ec).port();
  return {};
}

int Server::Port() const { return impl_->port; }

Result<void> Server::Serve() {
  if (!impl_->acceptor->is_open()) return fail("http: Server closed unexpectedly");
  impl_->accept();
  for (auto& thread : impl_->threads) impl_->sweep(*thread);
  std::vector<std::thread> running;
  for (std::size_t i = 1; i < impl_->threads.size(); ++i) {
    running.emplace_back([this, i] { impl_->run(*impl_->threads[i]); });
  }
  impl_->run(*impl_->threads.front());
  for (auto& t : running) t.join();
  // Stop() ends the loops before a posted close can run: the listening socket is closed here,
  // once no I/O thread uses it any more, so that new connections are refused at once.
  boost::system::error_code ignored;
  impl_->acceptor->close(ignored);
  if (!impl_->stopping) return fail("http: Server closed unexpectedly");
  return {};
}

void Server::Stop() {
  if (impl_->stopping.exchange(true)) return;
  for (auto& thread : impl_->threads) thread->io.stop();
}

}  // namespace orvane::http
