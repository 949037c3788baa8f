// PushNotifier: delivers fired reminders to the household's notification server, at least once.
//
// Two forms are spoken: an ntfy-style topic URL (a plain-text POST with "Title", "Priority" and
// "Tags" headers) and a generic JSON webhook (a POST of {title, at, notes, id, late}, which Home
// Assistant's webhook triggers take as they are). Every request carries an "Idempotency-Key"
// header (the reminder id and its `at`), so a receiver can drop a repeat.
//
// At least once: the scheduler stages a message before it saves the firing, and the staged
// messages are kept in an outbox file beside the state file until the receiver accepted them
// (a 2xx answer). A crash between staging and delivery delivers at the next start; a crash
// between staging and saving the firing fires and stages again with the same key. A failed
// attempt is retried with a backoff that doubles up to 10 minutes; the first failure of a
// message and giving up on it (24 hours after it was staged) go to the activity log.
//
// Delivery runs on the notifier's own thread, one exchange at a time through the project's
// HTTP client with a deadline per attempt, so a slow or dead receiver never holds up the
// scheduler. Thread-safety: every public method may be called from any thread; mu_ guards the
// outbox. The store and clock must outlive the notifier.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "http/client.h"

namespace orvane {

class Store;

enum class PushFormat { Ntfy, Json };

// "ntfy" or "json" (letter case and blanks ignored); an empty value means ntfy.
Result<PushFormat> parsePushFormat(std::string_view text);

struct PushSettings {
  std::string url;  // ORVANE_NOTIFY_URL
  PushFormat format = PushFormat::Ntfy;
  std::string outbox_path;  // the outbox file
  std::chrono::nanoseconds first_retry = std::chrono::seconds(2);
  std::chrono::nanoseconds max_retry = std::chrono::minutes(10);
  std::chrono::nanoseconds give_up_after = std::chrono::hours(24);
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(10);
};

// One reminder to announce. key is what "Idempotency-Key" carries.
struct PushMessage {
  std::string key, id, title, at, notes;
  bool late = false;
  std::string stagedAt;  // RFC 3339, when it was staged (for giving up)

  bool operator==(const PushMessage&) const = default;
};

// The idempotency key of a reminder's firing: its id and its `at`.
std::string pushKey(std::string_view id, std::string_view at);

// The request body and header fields of one message in the given form.
struct PushRequest {
  std::string body;
  http::HttpHeaders headers;
};
PushRequest buildPushRequest(PushFormat format, const PushMessage& message);

class PushNotifier {
 public:
  // Loads the outbox (a missing file is an empty outbox). Errors: the URL does not parse, the
  // outbox file cannot be read or is not an outbox. Messages found in it are delivered once
  // Start was called.
  static Result<std::unique_ptr<PushNotifier>> Open(PushSettings settings, Store& store,
                                                    const Clock& clock);
  ~PushNotifier();
  PushNotifier(const PushNotifier&) = delete;
  PushNotifier& operator=(const PushNotifier&) = delete;

  // Adds messages to the outbox, held back until Release, and writes the outbox file. A
  // message whose key is already there is not added again. Errors: the file write (the
  // messages stay in memory, held).
  Result<void> Stage(const std::vector<PushMessage>& messages);
  // Makes the staged messages with these keys deliverable and drops the other held ones named
  // in dropped (their reminder did not fire after all).
  void Release(const std::vector<std::string>& fired, const std::vector<std::string>& dropped);

  // Starts the delivery thread. Call once.
  void Start();
  // Ends the delivery thread; an exchange in progress is cancelled. Idempotent.
  void Stop();

  // Messages not yet accepted by the receiver.
  std::size_t pending() const;

 private:
  struct Entry {
    PushMessage message;
    bool held = false;  // staged, its firing not saved yet
    int attempts = 0;
    std::chrono::steady_clock::time_point next_attempt{};
  };

  PushNotifier(PushSettings settings, http::HttpTarget target, Store& store, const Clock& clock);
  void run(std::stop_token stop);
  // Writes the outbox file from entries_. mu_ must be held.
  Result<void> persistLocked();
  // One attempt; the error text on failure.
  std::optional<std::string> deliver(const PushMessage& message);
  bool expired(const PushMessage& message) const;

  const PushSettings settings_;
  const http::HttpTarget target_;
  Store& store_;
  const Clock& clock_;
  const http::HttpClient client_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;  // guarded by mu_, oldest first
  Context attempt_ctx_;         // guarded by mu_: cancelled by Stop
  std::jthread thread_;         // last: started once the members above are set
};

}  // namespace orvane
