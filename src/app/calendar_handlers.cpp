/*
 * Connects calendars to HTTP in both directions: the state goes out as one iCalendar feed, and
 * uploaded files come in as events. The feed is cached by store version in the App's encodedState,
 * so any committed change makes the next request encode it again. An import parses the file first
 * and then applies it in a single store update, which moves the version on and so outdates the
 * cached feed.
 */
#include "app/calendar_handlers.h"

#include <fmt/format.h>

#include "app/system_handlers.h"
#include "calendar/feed.h"
#include "calendar/import.h"
#include "calendar/subscriptions.h"
#include "core/json_writer.h"
#include "rag/ingest.h"
#include "store/store.h"

namespace orvane {

namespace {

constexpr std::string_view kCalendarType = "text/calendar; charset=utf-8";
constexpr auto kImportDeadline = std::chrono::seconds(60);

// The feed for the current store version, encoded once per version and shared, with its entity
// tag, by every request until the next change.
Result<std::shared_ptr<App::CachedAnswer>> feedAnswer(App& app) {
  // Looks in the cache under its lock, releases the lock, encodes, and takes it again to store the
  // result. Requests that hit the cache are therefore never held up by encoding; two requests that
  // miss together may both encode.
  App::EncodedState& cache = app.encodedState;
  {
    std::lock_guard lock(cache.mu);
    if (cache.calendar_feed && cache.calendar_feed->version == app.db->Version()) {
      return cache.calendar_feed;
    }
  }
  // The published version with its number: no copy and no store lock while it is encoded.
  std::uint64_t version = 0;
  Result<std::string> feed = std::string();
  app.db->Read([&](const State& state, std::uint64_t v) {
    // Number and feed are taken from the same published state. Asking for the version separately
    // could label an old feed with a newer number, and the cache would then keep serving it.
    version = v;
    feed = calendar::encodeFeed(state, zoneName(app.timezone));
  });
  if (!feed) return std::unexpected(feed.error());
  auto answer = makeCachedAnswer(version, std::move(*feed));
  std::lock_guard lock(cache.mu);
  // A slow request must not replace a newer feed. If this one encoded version 41 while another
  // stored 42, the cache keeps 42, and this caller still gets its own answer for 41.
  if (!cache.calendar_feed || cache.calendar_feed->version <= version) {
    cache.calendar_feed = answer;
  }
  return answer;
}

http::Response handleCalendarFeed(App& app, const http::Request& req) {
  auto answer = feedAnswer(app);
  if (!answer) return http::Response::Text(500, answer.error().message);
  http::Response r = sendCachedAnswer(req, **answer, kCalendarType);
  // Added to the response of this request, not to the cached answer, which other requests share.
  r.headers.emplace_back("Content-Disposition", "inline; filename=\"orvane.ics\"");
  return r;
}

// A missing field gives an empty text, so the import treats a missing name and an empty one alike.
std::string fieldText(const http::Request& req, std::string_view name) {
  const http::UploadedFile* f = req.file(name);
  return f ? f->content : "";
}

// Cuts the folders and the last extension off a file name. Without a separator find_last_of gives
// npos, and npos + 1 wraps to 0, which keeps the whole name. "C:\cal\team.v2.ics" becomes
// "team.v2", while ".ics" stays as it is because its only dot comes first.
std::string stem(const std::string& filename) {
  std::string base = filename.substr(filename.find_last_of("/\\") + 1);
  auto dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string summaryJSON(const calendar::ImportSummary& s) {
  std::string out;
  json::Writer w(out, json::Indent::Compact);
  w.beginObject();
  w.key("calendar");
  w.string(s.calendar);
  w.key("added");
  w.integer(s.added);
  w.key("changed");
  w.integer(s.changed);
  w.key("removed");
  w.integer(s.removed);
  w.key("skipped");
  w.integer(s.skipped);
  w.key("skippedReasons");
  w.beginObject();
  for (const auto& [reason, n] : s.reasons) {
    w.key(reason);
    w.integer(n);
  }
  w.endObject();
  w.key("message");
  w.string(s.message);
  w.endObject();
  return out;
}

// The checks run from cheap to costly, and nothing is written before the file has been parsed
// completely. A rejected upload leaves the store unchanged.
http::Response handleCalendarImport(App& app, const http::Request& req) {
  if (req.multipart_error) return http::Response::Text(400, "Upload zu groß oder ungültig");
  const http::UploadedFile* file = req.file("file");
  if (!file) return http::Response::Text(400, "Datei fehlt");
  if (file->content.size() > rag::kMaxUploadBytes) {
    return http::Response::Text(413, "Kalenderdatei zu groß (höchstens 40 MiB)");
  }
  if (file->content.empty()) return http::Response::Text(400, "Kalenderdatei ist leer");
  SysTime now = nowOf(*app.clock);
  // The same window goes to the parser and to applyImport, so both work on the same span of time.
  calendar::ImportWindow window = calendar::ImportWindow::around(now);
  // The key comes from the form's "name", else from the file name: a newer export of the same
  // calendar, uploaded under the same name, updates the events of the first one.
  std::string name = fieldText(req, "name");
  if (name.empty()) name = stem(file->filename);
  std::string key = calendar::calendarKey(name);
  // Parsing happens outside the store update, so a large file does not hold up other writers. The
  // timeout covers this step only.
  auto parsed = calendar::parseCalendar(req.ctx.WithTimeout(kImportDeadline), file->content, key,
                                        zoneName(app.timezone), window);
  if (!parsed) {
    // A malformed file is the sender's error and gives 422; any other parse error gives 500.
    int status = parsed.error().code == calendar::kErrorMalformed ? 422 : 500;
    return http::Response::Text(status, parsed.error().message);
  }
  calendar::ImportSummary summary;
  std::string stamp = Store::Now(*app.clock);
  // The label is for people, the key for matching. A file uploaded as "Schule" that calls itself
  // "Klasse 4b" is keyed by "Schule" but logged as "Klasse 4b".
  std::string label = parsed->name.empty() ? name : parsed->name;
  // One change: the imported events, the import's activity entry, and the home rules that the
  // events feed (their reminders), as the run "calendar-import".
  auto saved = app.db->Update(ChangeNote{"calendar-import", req.ctx}, [&](State& s) {
    // The summary is filled inside the update but sent only after the update has succeeded, so
    // counts of a failed save are never reported.
    summary = calendar::applyImport(s, key, *parsed, window, stamp);
    pushActivity(s, "calendar",
                 fmt::format("Kalender „{}“ importiert: {}", label, summary.message));
    return ok();
  });
  if (!saved) return http::Response::Text(500, saved.error().message);
  return http::Response::Json(200, summaryJSON(summary));
}

http::Response handleCalendarSubscriptions(App& app) {
  std::string out;
  json::Writer w(out, json::Indent::Compact);
  w.beginObject();
  w.key("subscriptions");
  w.beginArray();
  for (const calendar::SubscriptionStatus& s : app.calendars->Statuses()) {
    w.beginObject();
    w.key("name");
    w.string(s.name);
    w.key("key");
    w.string(s.key);
    w.key("url");
    w.string(s.url);
    w.key("lastRefresh");
    w.string(s.lastRefresh);
    w.key("ok");
    w.boolean(s.ok);
    w.key("result");
    w.string(s.result);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return http::Response::Json(200, std::move(out));
}

}  // namespace

std::vector<http::Route> calendarRoutes(App& app) {
  std::vector<http::Route> routes;
  // Both paths use this handler and so share one cached feed.
  auto feed = [&app](const http::Request& req) { return handleCalendarFeed(app, req); };
  routes.push_back(http::Route{http::Method::Get, "/calendar.ics", feed});
  routes.push_back(http::Route{http::Method::Get, "/api/calendar.ics", feed});
  routes.push_back(
      http::Route{http::Method::Post, "/api/calendar/import",
                  [&app](const http::Request& req) { return handleCalendarImport(app, req); },
                  http::Body::Multipart, rag::kMaxUploadBytes + 1});
  routes.push_back(
      http::Route{http::Method::Get, "/api/calendar/subscriptions",
                  [&app](const http::Request&) { return handleCalendarSubscriptions(app); }});
  return routes;
}

}  // namespace orvane
