// The debug trace logger: one JSON object per line in "<Dir>/orvane-debug.jsonl", rotated by
// size into ".1" (newest) .. ".<KeepFiles>" (oldest). Data is sanitised before writing:
// secret-looking keys are redacted at any depth and long strings are cut.
//
// Ownership: one Logger is created at start-up and lives as long as the process.
// Thread-safety: any number of threads may call Record at once; mu_ guards the open file, its
// size and every write, rotation and clearing, so lines never interleave. Sanitising and
// encoding happen before the lock. A disabled logger touches no file and does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace orvane::trace {

struct Config {
  bool Enabled = false;
  std::string Dir;
  std::int64_t MaxBytes = 0;
  std::int64_t KeepFiles = 0;
  std::int64_t MaxString = 0;
  bool LogHTTPState = false;
};

constexpr auto jsonFields(const Config*) {
  using json::field;
  return std::make_tuple(field("enabled", &Config::Enabled), field("dir", &Config::Dir),
                         field("maxBytes", &Config::MaxBytes),
                         field("keepFiles", &Config::KeepFiles),
                         field("maxString", &Config::MaxString),
                         field("logHttpState", &Config::LogHTTPState));
}

// A fresh trace id: prefix + "_" + Unix milliseconds + "_" + 12 random hex digits. A prefix
// that is blank becomes "trace".
std::string NewTraceID(std::string_view prefix);
// A child context carrying the id; a blank id is replaced by a fresh "trace" id.
Context WithTrace(const Context& ctx, std::string id);
// The id carried by the context, or "".
std::string TraceID(const Context& ctx);
// The context and its id when it carries one, else a child with a fresh id of the prefix.
std::pair<Context, std::string> EnsureTrace(const Context& ctx, std::string_view prefix);

class Logger {
 public:
  // Applies the defaults (Dir "./data/debug", MaxBytes 25 MiB, KeepFiles 4, MaxString 24000
  // for values that are not positive or empty). When enabled, creates Dir (0755) and opens the
  // live file for appending (0600). Errors: directory or file cannot be created.
  static Result<std::unique_ptr<Logger>> New(Config cfg);

  ~Logger();

  bool Enabled() const { return cfg_.Enabled; }
  Config config() const { return cfg_; }
  const std::string& path() const { return path_; }

  // Writes one event. data is absent when nullopt; error is written when non-empty. A duration
  // above zero is written as whole milliseconds. Never fails visibly.
  void Record(const Context& ctx, std::string_view component, std::string_view stage,
              std::string_view direction, std::string_view level,
              const std::optional<json::Value>& data, std::string_view error,
              std::chrono::nanoseconds duration);

  // All readable events of all files, oldest first, cut to the last `limit` when limit > 0.
  std::vector<std::string> Events(int limit) const;
  // Writes Events(limit), one per line; returns the first write error.
  Status WriteJSONL(std::ostream& out, int limit) const;
  // Deletes every trace file and starts an empty live file.
  Status Clear();

  // Sanitises data as Record does (redaction, truncation); exposed for tests and exports.
  json::Value Sanitize(const json::Value& data) const;

 private:
  explicit Logger(Config cfg);
  Status rotateLocked();
  Status openFreshLocked();

  const Config cfg_;
  const std::string path_;
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;  // guarded by mu_
  std::int64_t size_ = 0;      // guarded by mu_
};

}  // namespace orvane::trace
