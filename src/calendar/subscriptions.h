// Subscribed calendars: iCalendar feeds of other calendars (school holidays, waste collection)
// fetched over HTTP(S) and imported each under its own calendar key, as an upload would be.
//
// A refresh asks conditionally (If-None-Match / If-Modified-Since from the last good answer),
// follows up to five redirects and keeps at most kMaxFeedBytes of an answer. A failure leaves
// the calendar's last good import in place; it is written to the activity log once, when the
// subscription starts failing, not on every refresh after that.
//
// Thread-safety: Refresh may run on one thread while Statuses is read from others; mu_ guards
// the per-subscription status. Refresh runs are serialised by refresh_mu_.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

namespace orvane {
class Store;
}

namespace orvane::calendar {

inline constexpr std::size_t kMaxFeedBytes = 16 * 1024 * 1024;
inline constexpr int kMaxRedirects = 5;

struct Subscription {
  std::string name;  // as configured
  std::string key;   // calendarKey(name)
  std::string url;   // http:// or https:// (webcal:// is read as https://)
};

// "name=url" pairs separated by commas; blanks around names and URLs are ignored. Errors name
// the first pair that has no name, no URL, a URL that is not http(s)/webcal, or a name whose key
// another subscription already has.
Result<std::vector<Subscription>> parseSubscriptions(std::string_view text);

// What the dashboard shows of one subscription.
struct SubscriptionStatus {
  std::string name;
  std::string key;
  std::string url;          // without its query, which may hold a private token
  std::string lastRefresh;  // store time stamp of the last attempt, "" before the first
  bool ok = false;          // the last attempt succeeded (a 304 included)
  std::string result;       // German: the import summary, "unverändert" or the failure
};

class Subscriptions {
 public:
  struct Deps {
    Store* store = nullptr;
    const http::HttpClient* client = nullptr;
    std::string zone_name;
    const Clock* clock = &Clock::System();
    // Writes one activity entry (kind, message).
    std::function<void(const std::string&, const std::string&)> activity;
    // Called after an import that changed events (the reminder rule follows them).
    std::function<void(const Context&)> changed;
  };

  Subscriptions(Deps deps, std::vector<Subscription> subscriptions);

  // Fetches and imports every subscription once, one after the other.
  void RefreshAll(const Context& ctx);

  std::vector<SubscriptionStatus> Statuses() const;
  bool empty() const { return subs_.empty(); }

 private:
  struct Entry {
    Subscription sub;
    SubscriptionStatus status;  // guarded by mu_
    std::string etag;           // of the last good answer; refresh thread only
    std::string last_modified;  // of the last good answer; refresh thread only
    bool failing = false;       // refresh thread only: the failure was logged already
  };

  // The summary of one refresh, or its failure.
  Result<std::string> refresh(const Context& ctx, Entry& e);
  void record(Entry& e, bool ok, std::string result);

  const Deps deps_;
  std::vector<Entry> subs_;
  mutable std::mutex mu_;
  std::mutex refresh_mu_;
};

}  // namespace orvane::calendar
