/*
 * Turns a configured list of feeds into entries and merges each feed's events into the store.
 * parseSubscriptions rejects the list at its first bad pair, and the constructor wraps each
 * subscription in an Entry. RefreshAll walks the entries under refresh_mu_ and hands each to
 * refresh, which fetches, parses and merges one feed and returns a sentence or an error. record
 * then publishes that outcome under mu_, where Statuses reads it. The vector of entries keeps its
 * size after construction, so references into it stay valid during a run.
 */
#include "calendar/subscriptions.h"

#include <fmt/format.h>

#include <set>

#include "calendar/import.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "store/store.h"

namespace orvane::calendar {

namespace {

// Covers one subscription's whole refresh: all redirect hops, the parse and the merge share it.
constexpr auto kFetchTimeout = std::chrono::seconds(60);

// The target of a Location header, absolute or relative to the address that sent it.
std::string resolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::size_t scheme = base.find("://");
  std::size_t path = base.find('/', scheme + 3);
  std::string origin = base.substr(0, path);
  // Must be tested before the single slash, which "//" would match too. The base lends only its
  // scheme and colon.
  if (location.starts_with("//")) return base.substr(0, scheme + 1) + location;
  if (location.starts_with("/")) return origin + location;
  // Relative target: the last segment of the base path is replaced, so "y.ics" sent from
  // "/cal/x.ics" becomes "/cal/y.ics".
  std::string dir = path == std::string::npos ? "/" : base.substr(path, base.rfind('/') - path + 1);
  return origin + dir + location;
}

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

Result<std::vector<Subscription>> parseSubscriptions(std::string_view text) {
  std::vector<Subscription> out;
  std::set<std::string> keys;
  while (!trimSpace(text).empty()) {
    // A comma ends a pair wherever it stands, so a URL cannot contain a bare one.
    std::size_t comma = text.find(',');
    std::string_view pair = trimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (pair.empty()) continue;
    // Splits at the first "=", so later ones, as in a query, stay part of the URL. Without any
    // "=", name and URL stay empty and the check below rejects the pair.
    std::size_t eq = pair.find('=');
    Subscription s;
    if (eq != std::string_view::npos) {
      s.name = std::string(trimSpace(pair.substr(0, eq)));
      s.url = std::string(trimSpace(pair.substr(eq + 1)));
    }
    if (s.name.empty() || s.url.empty()) {
      return fail(fmt::format("ORVANE_ICS_SUBSCRIPTIONS: {} ist kein Paar name=url", quote(pair)));
    }
    std::string scheme = asciiLower(s.url.substr(0, s.url.find("://")));
    if (scheme == "webcal" || scheme == "webcals") {
      s.url = "https" + s.url.substr(s.url.find("://"));
    } else if (scheme != "http" && scheme != "https") {
      return fail(
          fmt::format("ORVANE_ICS_SUBSCRIPTIONS: {} ist keine http(s)-Adresse", quote(s.url)));
    }
    if (auto target = http::HttpTarget::ParseResource(s.url); !target) {
      return fail("ORVANE_ICS_SUBSCRIPTIONS: " + target.error().message);
    }
    s.key = calendarKey(s.name);
    // Uniqueness is checked on the key because different names can yield the same one. An import
    // removes events of its key that its file lacks, so two feeds sharing a key would delete each
    // other's events.
    if (!keys.insert(s.key).second) {
      return fail(fmt::format("ORVANE_ICS_SUBSCRIPTIONS: der Name {} ist doppelt", quote(s.name)));
    }
    out.push_back(std::move(s));
  }
  return out;
}

Subscriptions::Subscriptions(Deps deps, std::vector<Subscription> subscriptions)
    : deps_(std::move(deps)) {
  for (Subscription& s : subscriptions) {
    Entry e;
    e.status.name = s.name;
    e.status.key = s.key;
    e.status.url = withoutQuery(s.url);
    e.status.result = "noch nicht abgerufen";
    // Moved last, since the status fields above are copied from s.
    e.sub = std::move(s);
    subs_.push_back(std::move(e));
  }
}

std::vector<SubscriptionStatus> Subscriptions::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<SubscriptionStatus> out;
  for (const Entry& e : subs_) out.push_back(e.status);
  return out;
}

// Sets the three fields under one lock, so Statuses cannot pair a new result with an old time
// stamp.
void Subscriptions::record(Entry& e, bool ok, std::string result) {
  std::lock_guard lock(mu_);
  e.status.lastRefresh = Store::Now(*deps_.clock);
  e.status.ok = ok;
  e.status.result = std::move(result);
}

void Subscriptions::RefreshAll(const Context& ctx) {
  std::lock_guard running(refresh_mu_);
  for (Entry& e : subs_) {
    // Entries not reached keep the status of their previous attempt.
    if (ctx.Done()) return;
    auto summary = refresh(ctx.WithTimeout(kFetchTimeout), e);
    if (summary) {
      e.failing = false;
      record(e, true, *summary);
      continue;
    }
    std::string why = summary.error().message;
    record(e, false, why);
    // Only the change from working to failing is reported; a success resets the flag, so a later
    // failure is reported again.
    if (!e.failing && deps_.activity) {
      deps_.activity("calendar",
                     fmt::format("Kalenderabo „{}“ konnte nicht aktualisiert werden: {}; "
                                 "die letzten Termine bleiben erhalten",
                                 e.sub.name, why));
    }
    e.failing = true;
  }
}

Result<std::string> Subscriptions::refresh(const Context& ctx, Entry& e) {
  std::string url = e.sub.url;
  http::HttpResponse answer;
  // Hops 0 to 4 may each follow a redirect; a redirect answered at hop 5 is the sixth and fails,
  // so at most six requests go out.
  for (int hop = 0;; ++hop) {
    auto target = http::HttpTarget::ParseResource(url);
    if (!target) return fail("ungültige Adresse: " + target.error().message);
    http::HttpHeaders headers{{"Accept", "text/calendar, */*;q=0.5"}};
    if (!e.etag.empty()) headers.emplace_back("If-None-Match", e.etag);
    if (!e.last_modified.empty()) headers.emplace_back("If-Modified-Since", e.last_modified);
    // Asking for one byte more than the limit lets a feed of exactly kMaxFeedBytes pass while a
    // larger one is still noticed below.
    auto got =
        deps_.client->Send(ctx, http::HttpMethod::Get, *target, "", kMaxFeedBytes + 1, headers);
    if (!got) return fail("nicht erreichbar (" + got.error().message + ")");
    answer = std::move(*got);
    bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 ||
                    answer.status == 307 || answer.status == 308;
    if (!redirect) break;
    std::string location = answer.header("Location");
    if (location.empty()) return fail(fmt::format("Weiterleitung {} ohne Ziel", answer.status));
    if (hop + 1 > kMaxRedirects) {
      return fail(fmt::format("mehr als {} Weiterleitungen", kMaxRedirects));
    }
    url = resolveLocation(url, location);
  }
  if (answer.status == 304) return std::string("unverändert");
  if (answer.status != 200) return fail(fmt::format("Antwort HTTP {}", answer.status));
  if (answer.truncated || answer.body.size() > kMaxFeedBytes) {
    return fail(fmt::format("Kalender größer als {} MiB", kMaxFeedBytes / (1024 * 1024)));
  }
  SysTime now = nowOf(*deps_.clock);
  // The same window must serve the parse and the merge: applyImport removes stored events within
  // it that the parse did not deliver.
  ImportWindow window = ImportWindow::around(now);
  auto parsed = parseCalendar(ctx, answer.body, e.sub.key, deps_.zone_name, window);
  if (!parsed) return std::unexpected(parsed.error());
  ImportSummary summary;
  std::string stamp = Store::Now(*deps_.clock);
  auto saved = deps_.store->UpdateIfChanged([&](State& s) -> Result<bool> {
    summary = applyImport(s, e.sub.key, *parsed, window, stamp);
    return summary.added + summary.changed + summary.removed > 0;
  });
  if (!saved) return fail("Speichern fehlgeschlagen: " + saved.error().message);
  // The validators are kept only once the import is saved. Stored earlier, they could turn the
  // next answer into a 304 after a failed parse or save, and the feed's events would never be
  // imported.
  e.etag = answer.header("ETag");
  e.last_modified = answer.header("Last-Modified");
  if (summary.added + summary.changed + summary.removed > 0) {
    if (deps_.activity) {
      deps_.activity("calendar", fmt::format("Kalenderabo „{}“: {}", e.sub.name, summary.message));
    }
    if (deps_.changed) deps_.changed(ctx);
  }
  return summary.message;
}

}  // namespace orvane::calendar
