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
#include <functional>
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
#include "core/files.h"
#include "core/json.h"
#include "trace/secrets.h"

// The logger lives in orvane::tracing (orvane::trace is the trace function of
// trace_functions.h, which a namespace of that name could not coexist with).
namespace orvane::tracing {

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
  return std::make_tuple(
      field("enabled", &Config::Enabled), field("dir", &Config::Dir),
      field("maxBytes", &Config::MaxBytes), field("keepFiles", &Config::KeepFiles),
      field("maxString", &Config::MaxString), field("logHttpState", &Config::LogHTTPState));
}

// The "direction" of an event: what goes into a step or what comes out of it. None leaves the
// key out.
enum class Direction { None, Input, Output };
// The "level" of an event. None leaves the key out.
enum class Level { None, Info, Error };

// The names written into the trace ("input", "error", ...; "" for None).
std::string_view directionName(Direction direction);
std::string_view levelName(Level level);
// The direction a name stands for ("input", "output"); None for any other text.
Direction directionFromName(std::string_view name);

inline constexpr std::string_view kLiveFileName = "orvane-debug.jsonl";
inline constexpr std::string_view kSchema = "orvane.debug.v1";
inline constexpr std::string_view kRedacted = "[REDACTED]";
// Lines longer than this are not read back (a file's reading stops there).
inline constexpr size_t kMaxLineBytes = 4 << 20;

// A fresh trace id: prefix + "_" + Unix milliseconds + "_" + 12 random hex digits. A prefix
// that is blank becomes "trace". Should the random source fail, the id is prefix + "_" + Unix
// nanoseconds.
std::string NewTraceID(std::string_view prefix);
// A child context carrying the id; a blank id is replaced by a fresh "trace" id.
Context WithTrace(const Context& ctx, std::string id);
// The id carried by the context, or "".
std::string TraceID(const Context& ctx);
// The context and its id when it carries one, else a child with a fresh id of the prefix.
std::pair<Context, std::string> EnsureTrace(const Context& ctx, std::string_view prefix);

// RFC 3339 in the process's local zone with up to nine fractional digits, trailing zeros
// dropped ("2026-03-14T09:05:00.25+01:00", "...T09:05:00Z" in UTC).
std::string formatTimestamp(std::chrono::system_clock::time_point t);

class Logger {
 public:
  // Applies the defaults (Dir "./data/debug", MaxBytes 25 MiB, KeepFiles 4, MaxString 24000
  // for values that are not positive or empty). When enabled, creates Dir (0755) and opens the
  // live file for appending (0600). Errors: directory or file cannot be created.
  static Result<std::unique_ptr<Logger>> New(Config cfg);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled() const { return cfg_.Enabled; }
  Config config() const { return cfg_; }
  const std::string& path() const { return path_; }

  // Writes one event. data is absent when nullopt (a null value counts as absent); error is
  // written when non-empty. A duration above zero is written as whole milliseconds (truncated).
  // Never fails visibly: encoding and write failures drop the event.
  void Record(const Context& ctx, std::string_view component, std::string_view stage,
              Direction direction, Level level, const std::optional<json::Value>& data,
              std::string_view error, std::chrono::nanoseconds duration);
  // The same without copying the data into an optional; a null pointer means no data.
  void Record(const Context& ctx, std::string_view component, std::string_view stage,
              Direction direction, Level level, const json::Value* data, std::string_view error,
              std::chrono::nanoseconds duration);

  // Writes the data of one event into the event line through the writer it is given, which
  // applies the sanitising (redaction, string cuts, numbers as floats) while writing: the line
  // is the same as Record with the data's JSON value would write, without building that value.
  // The writer must write exactly one value. It runs before the logger's lock is taken, so it
  // may take another component's lock (the store's read lock, to write lists straight from the
  // live state); it is not called when the logger is disabled.
  using DataWriter = std::function<void(json::Writer& w)>;
  void RecordWith(const Context& ctx, std::string_view component, std::string_view stage,
                  Direction direction, Level level, const DataWriter& write_data,
                  std::string_view error, std::chrono::nanoseconds duration);

  // All readable events of all files, oldest first, cut to the last `limit` when limit > 0.
  // Lines that are not valid JSON are skipped; a line over 4 MiB ends the reading of its file.
  std::vector<std::string> Events(int limit) const;
  // Writes Events(limit), one per line; returns the first write error.
  Result<void> WriteJSONL(std::ostream& out, int limit) const;
  // The same through a byte writer, reading the files as it goes instead of holding the events
  // in memory (event_reader.cpp); `write` gets the lines in pieces of up to about 64 KiB and
  // returns false when its reader has gone, which ends the writing with an error.
  Result<void> WriteJSONL(const std::function<bool(std::string_view)>& write, int limit) const;
  // The trace files that exist, oldest first (".<KeepFiles>" down to ".1", then the live file),
  // after the live file has been flushed. Empty for a disabled logger.
  std::vector<std::string> eventFiles() const;
  // Deletes every trace file and starts an empty live file. Without a live file afterwards
  // (the error case), later records are dropped.
  Result<void> Clear();

  // Sanitises data as Record does (redaction, truncation); exposed for tests and exports.
  json::Value Sanitize(const json::Value& data) const;

 private:
  explicit Logger(Config cfg);
  Result<void> rotateLocked();
  Result<void> openFreshLocked();
  std::string rotatedPath(std::int64_t index) const;
  void writeLineLocked(const std::string& line);
  // A buffer for one line: a kept one, large from an earlier line, when there is one.
  std::string takeBuffer();
  void keepBuffer(std::string buffer);
  void recordLine(const Context& ctx, std::string_view component, std::string_view stage,
                  Direction direction, Level level, const DataWriter* write_data,
                  std::string_view error, std::chrono::nanoseconds duration);

  const Config cfg_;
  const json::PlainRules rules_;  // the sanitising, from cfg_
  const std::string path_;
  mutable std::mutex mu_;
  UniqueFd fd_;            // guarded by mu_; none when there is no open live file
  std::int64_t size_ = 0;  // guarded by mu_
  // Buffers of written lines, kept so that large lines (a run's lists) do not regrow and
  // fault in a fresh buffer every time; a few, each of bounded capacity.
  std::mutex buffers_mu_;                   // not held with mu_
  std::vector<std::string> spare_buffers_;  // guarded by buffers_mu_
};

}  // namespace orvane::tracing
