/*
 * Staged reminder messages go through an in-memory list mirrored to a JSON file, and one thread
 * posts them to a configured URL. Open loads what an earlier run left, Stage adds entries that are
 * held back, Release frees or drops them, and run picks, sends and erases. The list and the
 * cancellable context are shared under mu_, which is let go during the network exchange and the
 * activity write. Callers stage first, save the firing, then release; the file does not record the
 * hold, so entries read back at start are deliverable at once.
 */
#include "reminders/push.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "store/store.h"

namespace orvane {

// The outbox file holds a JSON array of these.
constexpr auto jsonFields(const PushMessage*) {
  using json::field;
  constexpr auto E = json::Omit::Empty;
  using R = PushMessage;
  // Only the message itself is stored. The hold flag, attempt count and next attempt time live in
  // memory and start afresh after a restart, while stagedAt is kept so that the give-up period
  // spans restarts.
  return std::make_tuple(field("key", &R::key), field("id", &R::id), field("title", &R::title),
                         field("at", &R::at), field("notes", &R::notes, E), field("late", &R::late),
                         field("stagedAt", &R::stagedAt));
}

namespace {

constexpr std::size_t kAnswerLimit = 4096;

bool isAscii(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // below 0x80. Empty text counts as ASCII.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. "Man" becomes "TWFu"; a
// lone "M" fills only two digits and is padded to "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// A header value as ntfy reads it: ASCII as it is, anything else as an RFC 2047 encoded word
// (header values are bytes, and receivers read raw UTF-8 there differently).
std::string headerText(std::string_view text) {
  std::string flat(text);
  // A line break would end the header field early and turn the rest of a title into another field,
  // so it becomes a space before either form is chosen.
  std::replace_if(
      flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (isAscii(flat)) return flat;
  // "Müll" has a byte above 0x7F and is sent as "=?UTF-8?B?TcO8bGw=?=".
  return "=?UTF-8?B?" + base64(flat) + "?=";
}

// "21.12.2026 08:00" from an RFC 3339 text, in the offset it was written with.
std::string shownTime(std::string_view at) {
  // The pieces are cut by position and "2026-12-21T08:00" is exactly 16 characters long. Shorter
  // text is shown unchanged, since substr throws when its start lies past the end.
  if (at.size() < 16) return std::string(at);
  return fmt::format("{}.{}.{} {}", at.substr(8, 2), at.substr(5, 2), at.substr(0, 4),
                     at.substr(11, 5));
}

}  // namespace

Result<PushFormat> parsePushFormat(std::string_view text) {
  std::string f = asciiLower(trimSpace(text));
  if (f.empty() || f == "ntfy") return PushFormat::Ntfy;
  if (f == "json") return PushFormat::Json;
  return fail("unbekanntes Push-Format " + quote(text) + " (ntfy oder json)");
}

// Moving a reminder to another time changes its key, so the new firing is not taken for a repeat
// of the old one.
std::string pushKey(std::string_view id, std::string_view at) {
  return std::string(id) + "@" + std::string(at);
}

PushRequest buildPushRequest(PushFormat format, const PushMessage& m) {
  PushRequest req;
  if (format == PushFormat::Json) {
    // The webhook gets the raw `at` and untrimmed notes, present even when empty; the ntfy form
    // below is worded for people instead.
    req.body =
        json::Value{
            {"title", m.title}, {"at", m.at}, {"notes", m.notes}, {"id", m.id}, {"late", m.late}}
            .dump();
    req.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", headerText(m.key)}};
    return req;
  }
  std::string title = "Erinnerung: " + m.title;
  req.body = (m.late ? "Verspätet, fällig war " : "Fällig: ") + shownTime(m.at);
  // Notes made only of blanks add no line to the body.
  if (!trimSpace(m.notes).empty()) req.body += "\n" + std::string(trimSpace(m.notes));
  req.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Title", headerText(title)},
                 {"Priority", m.late ? "default" : "high"},
                 {"Tags", m.late ? "alarm_clock,hourglass" : "alarm_clock"},
                 {"Idempotency-Key", headerText(m.key)}};
  return req;
}

Result<std::unique_ptr<PushNotifier>> PushNotifier::Open(PushSettings settings, Store& store,
                                                         const Clock& clock) {
  // The URL is checked before the outbox is touched, so a bad setting fails without reading the
  // file.
  auto target = http::HttpTarget::Parse(trimSpace(settings.url));
  if (!target) return fail("ORVANE_NOTIFY_URL: " + target.error().message);
  std::vector<PushMessage> kept;
  auto bytes = readFile(settings.outbox_path);
  // A file that is empty or holds only blanks counts as an empty outbox, and any read error other
  // than a missing file stops the start.
  if (bytes && !trimSpace(*bytes).empty()) {
    if (auto decoded = json::decodeAll(*bytes, kept); !decoded) {
      return fail(settings.outbox_path + ": " + decoded.error().message);
    }
  } else if (!bytes && bytes.error().code != kErrorFileNotFound) {
    return fail(bytes.error().message);
  }
  std::unique_ptr<PushNotifier> n(new PushNotifier(std::move(settings), *target, store, clock));
  // Leaves held false and next_attempt at the clock's epoch, so these messages are due as soon as
  // the thread runs.
  for (auto& m : kept) n->entries_.push_back(Entry{std::move(m)});
  return n;
}

PushNotifier::PushNotifier(PushSettings settings, http::HttpTarget target, Store& store,
                           const Clock& clock)
    : settings_(std::move(settings)),
      target_(std::move(target)),
      store_(store),
      clock_(clock),
      client_(settings_.attempt_timeout),
      attempt_ctx_(Context::Background().WithCancel()) {}

PushNotifier::~PushNotifier() { Stop(); }

Result<void> PushNotifier::Stage(const std::vector<PushMessage>& messages) {
  std::lock_guard lock(mu_);
  bool added = false;
  for (const auto& m : messages) {
    // The list grows inside this loop, so a key repeated within one batch is caught too. A known
    // entry keeps its state: one loaded from the file stays deliverable when its reminder is
    // staged again.
    bool known = std::any_of(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.message.key == m.key; });
    if (known) continue;
    entries_.push_back(Entry{m, true});
    added = true;
  }
  // A batch that adds nothing skips the write.
  return added ? persistLocked() : ok();
}

void PushNotifier::Release(const std::vector<std::string>& fired,
                           const std::vector<std::string>& dropped) {
  std::lock_guard lock(mu_);
  auto named = [](const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  const auto before = entries_.size();
  // Only held entries can be dropped. One already deliverable, for instance loaded after a
  // restart, stays even if its key is named.
  std::erase_if(entries_, [&](const Entry& e) { return e.held && named(dropped, e.message.key); });
  for (auto& e : entries_) {
    if (named(fired, e.message.key)) e.held = false;
  }
  // Freeing an entry changes nothing that is stored, so the file is rewritten only when entries
  // were removed.
  if (entries_.size() != before) (void)persistLocked();
  cv_.notify_all();
}

void PushNotifier::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void PushNotifier::Stop() {
  if (!thread_.joinable()) return;
  // Requested before the cancel, so that when the cancelled exchange comes back as an error, run
  // sees the stop and does not count it as a failed attempt.
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    attempt_ctx_.Cancel();
  }
  cv_.notify_all();
  thread_.join();
}

std::size_t PushNotifier::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<void> PushNotifier::persistLocked() {
  std::vector<PushMessage> list;
  list.reserve(entries_.size());
  // The whole list is written each time, held entries included, which is what lets a message
  // survive a crash before its release.
  for (const auto& e : entries_) list.push_back(e.message);
  return writeFileDurably(settings_.outbox_path, json::encode(list));
}

bool PushNotifier::expired(const PushMessage& m) const {
  auto staged = parseRFC3339(m.stagedAt);
  // Measured on the wall clock, since stagedAt must stay comparable across restarts. A stagedAt
  // that does not parse counts as not expired.
  return staged && nowOf(clock_) - staged->instant > settings_.give_up_after;
}

std::optional<std::string> PushNotifier::deliver(const PushMessage& m) {
  PushRequest req = buildPushRequest(settings_.format, m);
  Context ctx;
  {
    std::lock_guard lock(mu_);
    // mu_ is held just long enough to derive the context, because Stop cancels the parent under
    // the same lock; the exchange below runs without it.
    ctx = attempt_ctx_.WithTimeout(settings_.attempt_timeout);
  }
  auto answer =
      client_.Send(ctx, http::HttpMethod::Post, target_, req.body, kAnswerLimit, req.headers);
  if (!answer) return answer.error().message;
  if (answer->status < 200 || answer->status > 299) {
    // A short piece of the answer goes into the error text, giving for example "HTTP 403:
    // forbidden", or just "HTTP 403" when the body is blank.
    std::string text(trimSpace(answer->body.substr(0, 200)));
    return fmt::format("HTTP {}{}{}", answer->status, text.empty() ? "" : ": ", text);
  }
  return std::nullopt;
}

void PushNotifier::run(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The deliverable message whose attempt is due first.
    auto pick = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // The strict comparison keeps the earlier entry on a tie, so messages due at the same time
      // go out in list order.
      if (!it->held && (pick == entries_.end() || it->next_attempt < pick->next_attempt)) pick = it;
    }
    if (pick == entries_.end()) {
      cv_.wait(lock, stop, [&] {
        return std::any_of(entries_.begin(), entries_.end(),
                           [](const Entry& e) { return !e.held; });
      });
      continue;
    }
    if (pick->next_attempt > Steady::now()) {
      cv_.wait_until(lock, stop, pick->next_attempt, [] { return false; });
      continue;
    }
    // A copy, because Stage may grow the vector and Release may erase from it while the lock is
    // open, which would invalidate pick. The entry is looked up again by key afterwards.
    const PushMessage message = pick->message;
    lock.unlock();
    std::optional<std::string> error = deliver(message);
    lock.lock();
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.message.key == message.key; });
    if (entry == entries_.end()) continue;
    if (!error) {
      if (entry->attempts > 0) {
        logf("Push für {} nach {} Versuchen zugestellt", quote(message.id), entry->attempts + 1);
      }
      // Success is handled before the stop check, so a message accepted during shutdown is still
      // removed. If this write fails, the file keeps the message and it is sent again after a
      // restart, under the same key.
      entries_.erase(entry);
      (void)persistLocked();
      continue;
    }
    // The entry stays in the list and the file, to be delivered at the next start.
    if (stop.stop_requested()) break;
    ++entry->attempts;
    const bool give_up = expired(message);
    auto backoff = settings_.first_retry;
    // With the default settings the waits are 2 s, 4 s, 8 s and so on to 512 s after the ninth
    // failure; the tenth gives 1024 s, cut to 600 s. Doubling stops once the limit is reached, so
    // a high attempt count cannot overflow it.
    for (int i = 1; i < entry->attempts && backoff < settings_.max_retry; ++i) backoff *= 2;
    backoff = std::min(backoff, settings_.max_retry);
    entry->next_attempt = Steady::now() + backoff;
    // Taken before a possible erase, which would leave entry invalid for the log lines below.
    const int attempts = entry->attempts;
    if (give_up) {
      entries_.erase(entry);
      (void)persistLocked();
    }
    logf("Push für {} fehlgeschlagen (Versuch {}): {}", quote(message.id), attempts, *error);
    // Failures in between go to the log only, so a long outage does not flood the activity list.
    // If the first attempt is also the last, the give-up text is used.
    if (attempts == 1 || give_up) {
      std::string text =
          give_up ? fmt::format("Push-Benachrichtigung für „{}“ aufgegeben nach {} Versuchen: {}",
                                message.title, attempts, *error)
                  : fmt::format(
                        "Push-Benachrichtigung für „{}“ fehlgeschlagen: {}; neuer "
                        "Versuch folgt",
                        message.title, *error);
      // The store write happens without mu_, so it does not hold up Stage, Release or pending. The
      // loop then picks again from the current list.
      lock.unlock();
      addActivity(store_, "warning", text);
      lock.lock();
    }
  }
}

}  // namespace orvane
