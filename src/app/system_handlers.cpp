#include "app/system_handlers.h"

#include <zlib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/json_body.h"
#include "automation/home_automation.h"
#include "llm/client.h"
#include "rag/index.h"
#include "store/store.h"
#include "tools/registry.h"
#include "trace/logger.h"

namespace orvane {

namespace {

// What the system block shows that changes at run time; the rest is fixed at start-up.
struct SystemInputs {
  llm::Status status;
  std::size_t chunks = 0;
  voice::Status voice;
};

SystemInputs readSystemInputs(App& app) {
  return SystemInputs{app.ai->Status(), app.rag->Count(), app.voiceStatus.Get(app.wakeWord)};
}

// The system block: nine keys in alphabetical order, with "ok" between "model" and "ollama"
// for the health answer. "timezone" names the household's zone, in which the dashboard shows
// its clock and counts its days.
void writeSystemBlock(App& app, const SystemInputs& in, json::Writer& w, bool with_ok) {
  const llm::Status& status = in.status;
  w.beginObject();
  w.key("agent");
  w.beginObject();
  w.key("maxSteps");
  w.integer(app.context.AgentMaxSteps);
  w.key("mode");
  w.string("native-tools");
  w.key("tools");
  json::write(w, app.tools->Names());
  w.endObject();
  w.key("context");
  json::write(w, app.context);
  w.key("debug");
  json::write(w, app.debug->config());
  w.key("embeddingModel");
  w.string(status.EmbeddingModel);
  w.key("model");
  w.string(status.Model);
  if (with_ok) {
    w.key("ok");
    w.boolean(true);
  }
  w.key("ollama");
  json::write(w, status);
  w.key("ragChunks");
  w.integer(static_cast<std::int64_t>(in.chunks));
  w.key("timezone");
  w.string(zoneName(app.timezone));
  w.key("voice");
  json::write(w, in.voice);
  w.endObject();
}

// The dashboard polls the state every few seconds, usually unchanged: the encoded state is kept
// with the store version it was made from and reused while the version stays the same.
struct EncodedAt {
  std::shared_ptr<const std::string> json;
  std::uint64_t version = 0;
};

EncodedAt encodedState(App& app) {
  App::EncodedState& cache = app.encodedState;
  std::uint64_t now = app.db->Version();
  {
    std::lock_guard lock(cache.mu);
    if (cache.json && cache.version == now) return {cache.json, cache.version};
  }
  auto out = std::make_shared<std::string>();
  std::uint64_t version = 0;
  app.db->Read([&](const State& state, std::uint64_t v) {
    json::Writer w(*out, json::Indent::Compact);
    json::write(w, state);
    version = v;
  });
  std::lock_guard lock(cache.mu);
  if (!cache.json || version >= cache.version) {
    cache.version = version;
    cache.json = out;
  }
  return {out, version};
}

// The gzip form of an answer, or null when zlib fails (the answer then goes out uncompressed).
std::shared_ptr<const std::string> gzipOf(std::string_view in) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return nullptr;
  }
  auto out = std::make_shared<std::string>();
  out->resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&z, Z_FINISH);
  std::size_t written = out->size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return nullptr;
  out->resize(written);
  out->shrink_to_fit();
  return out;
}

// A strong tag from the bytes themselves, so equal answers (also across restarts) share it.
std::string entityTag(std::string_view body) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "\"%zx-%016zx\"", body.size(),
                std::hash<std::string_view>{}(body));
  return buf;
}

std::string gzipTag(const std::string& etag) { return etag.substr(0, etag.size() - 1) + "-gz\""; }

std::shared_ptr<App::CachedAnswer> makeAnswer(std::uint64_t version, std::string system,
                                              std::string body) {
  auto answer = std::make_shared<App::CachedAnswer>();
  answer->version = version;
  answer->system = std::move(system);
  answer->etag = entityTag(body);
  answer->body = std::make_shared<const std::string>(std::move(body));
  return answer;
}

// True when an If-None-Match list names one of the answer's tags (weak comparison, as the
// header asks for: a W/ prefix is ignored) or is "*".
bool notModified(const std::string& if_none_match, const App::CachedAnswer& answer) {
  std::string_view rest = if_none_match;
  const std::string gz = gzipTag(answer.etag);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view tag = rest.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == answer.etag || tag == gz) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// "gzip" listed in Accept-Encoding with a non-zero quality.
bool acceptsGzip(const std::string& accept_encoding) {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding.size() == 4 && (coding[0] | 0x20) == 'g' && (coding[1] | 0x20) == 'z' &&
        (coding[2] | 0x20) == 'i' && (coding[3] | 0x20) == 'p') {
      std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
      std::size_t q = params.find("q=");
      if (q == std::string_view::npos) return true;
      std::string_view value = params.substr(q + 2);
      return !(value.starts_with("0") &&
               value.find_first_of("123456789") == std::string_view::npos);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Sends a cached answer: 304 without a body when the client's tag matches, else the shared
// bytes, gzip-compressed for a client that accepts it. The compression runs once per answer.
http::Response sendCached(const http::Request& req, App::CachedAnswer& answer,
                          std::string_view content_type = "application/json; charset=utf-8") {
  http::Response r;
  r.content_type = std::string(content_type);
  r.headers.emplace_back("Vary", "Accept-Encoding");
  bool gzip = acceptsGzip(req.header("Accept-Encoding"));
  if (gzip) {
    std::call_once(answer.gzip_once, [&answer] {
      answer.gzip = gzipOf(*answer.body);
      answer.gzip_tried.store(true, std::memory_order_release);
    });
    if (!answer.gzip) gzip = false;
  }
  r.headers.emplace_back("ETag", gzip ? gzipTag(answer.etag) : answer.etag);
  if (std::string tags = req.header("If-None-Match"); !tags.empty() && notModified(tags, answer)) {
    r.status = 304;
    return r;
  }
  r.status = 200;
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  r.shared_body = gzip ? answer.gzip : answer.body;
  return r;
}

bool sameInputs(const SystemInputs& a, const SystemInputs& b) {
  const llm::Status& x = a.status;
  const llm::Status& y = b.status;
  const voice::Status& v = a.voice;
  const voice::Status& u = b.voice;
  return a.chunks == b.chunks && x.Reachable == y.Reachable && x.ChatReady == y.ChatReady &&
         x.EmbeddingReady == y.EmbeddingReady && x.Model == y.Model &&
         x.EmbeddingModel == y.EmbeddingModel && x.RequestedModel == y.RequestedModel &&
         x.RequestedEmbeddingModel == y.RequestedEmbeddingModel && x.Fallback == y.Fallback &&
         x.Installed == y.Installed && x.LastError == y.LastError && v.STTReady == u.STTReady &&
         v.TTSReady == u.TTSReady && v.FFmpegReady == u.FFmpegReady &&
         v.WhisperReady == u.WhisperReady && v.PiperReady == u.PiperReady &&
         v.WakeWord == u.WakeWord;
}

// The system block. Its other parts (tools, generation settings, trace settings) are fixed
// after start-up, so the block is encoded again only when its inputs changed; each thread keeps
// its own last block (the polled routes run on every I/O thread), so no lock is shared.
std::string systemBlock(App& app, bool with_ok) {
  struct Kept {
    const App* app = nullptr;
    SystemInputs inputs;
    std::string block[2];  // without and with "ok"
  };
  thread_local Kept kept;
  SystemInputs inputs = readSystemInputs(app);
  if (kept.app != &app || !sameInputs(kept.inputs, inputs)) {
    kept.app = &app;
    kept.inputs = std::move(inputs);
    for (int ok = 0; ok < 2; ++ok) {
      kept.block[ok].clear();
      json::Writer w(kept.block[ok], json::Indent::Compact);
      writeSystemBlock(app, kept.inputs, w, ok == 1);
    }
  }
  return kept.block[with_ok ? 1 : 0];
}

// The complete state answer for the current store version and system block; rebuilt only when
// either changed.
std::shared_ptr<App::CachedAnswer> stateAnswer(App& app) {
  App::EncodedState& cache = app.encodedState;
  std::string system = systemBlock(app, false);
  auto current = [&]() -> std::shared_ptr<App::CachedAnswer> {
    std::lock_guard lock(cache.mu);
    auto& a = cache.state_answer;
    if (a && a->version == app.db->Version() && a->system == system) return a;
    return nullptr;
  };
  if (auto hit = current()) return hit;
  std::lock_guard building(cache.build_mu);
  if (auto hit = current()) return hit;  // built by the request we waited for
  auto [state, version] = encodedState(app);
  std::string out;
  out.reserve(state->size() + system.size() + 16);
  out.append(*state, 0, state->size() - 1);  // reopen the object for the system block
  out += ",\"system\":";
  out += system;
  out += "}\n";
  auto answer = makeAnswer(version, std::move(system), std::move(out));
  std::lock_guard lock(cache.mu);
  if (!cache.state_answer || cache.state_answer->version <= answer->version) {
    cache.state_answer = answer;
  }
  return answer;
}

http::Response handleState(App& app, const http::Request& req) {
  return sendCached(req, *stateAnswer(app));
}

// The state answer on the I/O thread, when the kept answer is current for the store version
// and system block (a 304, or its kept plain or compressed bytes); nullopt when it must be
// built (or compressed) first, which the handler does on a worker.
std::optional<http::Response> quickState(App& app, const http::Request& req) {
  App::EncodedState& cache = app.encodedState;
  std::string system = systemBlock(app, false);
  std::shared_ptr<App::CachedAnswer> answer;
  {
    std::lock_guard lock(cache.mu);
    auto& a = cache.state_answer;
    if (!a || a->version != app.db->Version() || a->system != system) return std::nullopt;
    answer = a;
  }
  if (acceptsGzip(req.header("Accept-Encoding")) &&
      !answer->gzip_tried.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  return sendCached(req, *answer);
}

http::Response handleHealth(App& app, const http::Request& req) {
  std::string body = systemBlock(app, true) + "\n";
  App::EncodedState& cache = app.encodedState;
  std::shared_ptr<App::CachedAnswer> answer;
  {
    std::lock_guard lock(cache.mu);
    if (cache.health_answer && *cache.health_answer->body == body) answer = cache.health_answer;
  }
  if (!answer) {
    answer = makeAnswer(0, {}, std::move(body));
    std::lock_guard lock(cache.mu);
    cache.health_answer = answer;
  }
  return sendCached(req, *answer);
}

}  // namespace

std::shared_ptr<App::CachedAnswer> makeCachedAnswer(std::uint64_t version, std::string body) {
  return makeAnswer(version, {}, std::move(body));
}

http::Response sendCachedAnswer(const http::Request& req, App::CachedAnswer& answer,
                                std::string_view content_type) {
  return sendCached(req, answer, content_type);
}

std::vector<http::Route> systemRoutes(App& app) {
  std::vector<http::Route> routes;
  // The state is polled by every open dashboard: while the kept answer is current it is given
  // on the I/O thread.
  routes.push_back(http::Route{
      .method = http::Method::Get,
      .pattern = "/api/state",
      .handler = [&app](const http::Request& req) { return handleState(app, req); },
      .quick_answer = [&app](const http::Request& req) { return quickState(app, req); }});
  // Health is polled and cheap, and none of its inputs waits on anything: answered on the I/O
  // thread.
  routes.push_back(
      http::Route{.method = http::Method::Get,
                  .pattern = "/api/health",
                  .handler = [&app](const http::Request& req) { return handleHealth(app, req); },
                  .quick = true});
  routes.push_back(http::Route{http::Method::Get, "/api/agent/tools", [&app](const http::Request&) {
                                 return writeJSON(
                                     200, agentToolList(*app.tools, app.context.AgentMaxSteps));
                               }});
  routes.push_back(http::Route{
      http::Method::Post, "/api/automation/run", [&app](const http::Request& req) {
        auto counts = runHomeAutomations(app.automationDeps(),
                                         req.ctx.WithTimeout(std::chrono::seconds(120)), "manual");
        return writeJSON(200, counts);
      }});
  return routes;
}

}  // namespace orvane
