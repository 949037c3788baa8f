/*
 * Writes trace events as JSON lines to a live file, rotates that file by size and reads the events
 * back. Both Record overloads and RecordWith end in recordLine, which builds the whole line in a
 * reused buffer and takes mu_ only to append it; the append rotates first when the line would not
 * fit. Rotation and Clear close the live file and reopen it through openFreshLocked, and while no
 * file is open, lines are dropped. Reading goes by path, not through the open descriptor:
 * eventFiles lists the files oldest first and Events collects their valid lines in that order.
 */
#include "trace/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"

namespace orvane::tracing {

namespace {

constexpr std::string_view kDefaultDir = "./data/debug";
constexpr std::int64_t kDefaultMaxBytes = 25 * 1024 * 1024;
// Counts the rotated files only; the live file comes on top, so the defaults hold about 5 * 25 MiB
// = 125 MiB on disk.
constexpr std::int64_t kDefaultKeepFiles = 4;
constexpr std::int64_t kDefaultMaxString = 24000;
constexpr size_t kReadChunk = 64 * 1024;

// Zero and negative numbers both mean "use the default", so no setting stands for "unlimited".
Config withDefaults(Config cfg) {
  if (cfg.Dir.empty()) cfg.Dir = kDefaultDir;
  if (cfg.MaxBytes <= 0) cfg.MaxBytes = kDefaultMaxBytes;
  if (cfg.KeepFiles <= 0) cfg.KeepFiles = kDefaultKeepFiles;
  if (cfg.MaxString <= 0) cfg.MaxString = kDefaultMaxString;
  return cfg;
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Handed to the JSON writer through rules_; a cut of 120 gives a new line with "[… 120 chars
// truncated …]".
std::string truncationNote(std::int64_t cut) {
  return fmt::format("\n[\u2026 {} chars truncated \u2026]", cut);
}

// Reads one file line by line, keeping the lines that are valid JSON.
void readEventLines(const std::string& path, std::vector<std::string>& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::string pending;
  std::string chunk(kReadChunk, '\0');
  // Drops blank lines and lines that do not parse, such as one cut short by a failed write, so
  // callers get complete JSON values only.
  auto keep = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (json::Value::accept(line)) out.emplace_back(line);
  };
  bool too_long = false;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // A line's newline can arrive in the same chunk that takes it over the limit, so finished
      // lines are measured here as well as the unfinished rest below.
      if (nl - start > kMaxLineBytes) {
        too_long = true;
        break;
      }
      keep(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    if (too_long) break;
    // Only the unfinished tail is carried to the next read, which keeps pending at no more than
    // kMaxLineBytes plus one chunk.
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) {
      too_long = true;
      break;
    }
  }
  if (!too_long) keep(pending);  // a last line without its newline
}

}  // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = nanos / 1'000'000'000;
  std::int64_t frac = nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.25 s gives secs 0 and
  // frac -250000000, which becomes secs -1 and frac 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that carry the value: 5000000 ns is
    // "005000000" and ends up as ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is taken before the offset is made positive, so that the division and remainder
    // below work on a positive number: -210 minutes becomes "-03:30".
    char sign = offset_minutes < 0 ? '-' : '+';
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    out += fmt::format("{}{:02}:{:02}", sign, offset_minutes / 60, offset_minutes % 60);
  }
  return out;
}

std::string NewTraceID(std::string_view prefix) {
  // Trimming serves only the blank test; any other prefix goes into the id as given, surrounding
  // spaces included.
  std::string p = trimSpace(prefix).empty() ? std::string("trace") : std::string(prefix);
  unsigned char random[6];
  if (RAND_bytes(random, sizeof random) != 1) return fmt::format("{}_{}", p, unixNanos());
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : random) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return fmt::format("{}_{}_{}", p, millis, hex);
}

Context WithTrace(const Context& ctx, std::string id) {
  if (trimSpace(id).empty()) id = NewTraceID("trace");
  return ctx.WithTrace(std::move(id));
}

std::string TraceID(const Context& ctx) { return ctx.TraceID(); }

std::pair<Context, std::string> EnsureTrace(const Context& ctx, std::string_view prefix) {
  if (!ctx.TraceID().empty()) return {ctx, ctx.TraceID()};
  std::string id = NewTraceID(prefix);
  return {ctx.WithTrace(id), id};
}

// rules_ and path_ are built from cfg_, so cfg_ must stay declared before them in the class.
Logger::Logger(Config cfg)
    : cfg_(std::move(cfg)),
      rules_{cfg_.MaxString, &secretKey, kRedacted, &truncationNote},
      path_((std::filesystem::path(cfg_.Dir) / kLiveFileName).lexically_normal().string()) {}

Logger::~Logger() = default;

Result<std::unique_ptr<Logger>> Logger::New(Config cfg) {
  std::unique_ptr<Logger> logger(new Logger(withDefaults(std::move(cfg))));
  // A disabled logger is still a valid object with its defaults and path set, but no directory or
  // file has been created for it.
  if (!logger->Enabled()) return logger;
  if (auto made = makeDirectories(logger->cfg_.Dir); !made) return std::unexpected(made.error());
  UniqueFd fd(::open(logger->path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return fail(errnoText("open", logger->path_));
  struct stat st {};
  // Bytes left by an earlier run count toward MaxBytes, so a restart does not postpone the
  // rotation.
  logger->size_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  logger->fd_ = std::move(fd);
  return logger;
}

// Writes the data under the same rules as an event and parses the text back, so the result matches
// what a trace line would hold; text that does not parse gives a null value.
json::Value Logger::Sanitize(const json::Value& data) const {
  std::string encoded;
  json::Writer w(encoded, json::Indent::Compact);
  w.setPlainRules(&rules_);
  w.value(data);
  auto parsed = json::parse(encoded);
  return parsed ? std::move(*parsed) : json::Value();
}

// Indexed by the enumerators, in declaration order.
constexpr std::string_view kDirectionNames[] = {"", "input", "output"};
constexpr std::string_view kLevelNames[] = {"", "info", "error"};

// The enumerator is the index and is not range-checked, so a new Direction needs its name at the
// same position in the table.
std::string_view directionName(Direction direction) {
  return kDirectionNames[static_cast<size_t>(direction)];
}

std::string_view levelName(Level level) { return kLevelNames[static_cast<size_t>(level)]; }

Direction directionFromName(std::string_view name) {
  if (name == "input") return Direction::Input;
  if (name == "output") return Direction::Output;
  return Direction::None;
}

void Logger::Record(const Context& ctx, std::string_view component, std::string_view stage,
                    Direction direction, Level level, const std::optional<json::Value>& data,
                    std::string_view error, std::chrono::nanoseconds duration) {
  Record(ctx, component, stage, direction, level, data ? &*data : nullptr, error, duration);
}

void Logger::Record(const Context& ctx, std::string_view component, std::string_view stage,
                    Direction direction, Level level, const json::Value* data,
                    std::string_view error, std::chrono::nanoseconds duration) {
  if (!Enabled()) return;
  // A null pointer and a JSON null are treated alike: the event gets no "data" key at all.
  if (data == nullptr || data->is_null()) {
    recordLine(ctx, component, stage, direction, level, nullptr, error, duration);
    return;
  }
  const DataWriter write_data = [data](json::Writer& w) { w.value(*data); };
  recordLine(ctx, component, stage, direction, level, &write_data, error, duration);
}

void Logger::RecordWith(const Context& ctx, std::string_view component, std::string_view stage,
                        Direction direction, Level level, const DataWriter& write_data,
                        std::string_view error, std::chrono::nanoseconds duration) {
  if (!Enabled()) return;
  recordLine(ctx, component, stage, direction, level, &write_data, error, duration);
}

// The line is complete before mu_ is taken, so events stand in the file in the order threads get
// the lock, which can differ slightly from their timestamps.
void Logger::recordLine(const Context& ctx, std::string_view component, std::string_view stage,
                        Direction direction, Level level, const DataWriter* write_data,
                        std::string_view error, std::chrono::nanoseconds duration) {
  // The fresh id is not stored in the context, so two records made with the same context without
  // an id get different "bg" ids.
  std::string trace_id = ctx.TraceID().empty() ? NewTraceID("bg") : ctx.TraceID();
  std::string timestamp = formatTimestamp(std::chrono::system_clock::now());

  std::string line = takeBuffer();
  json::Writer w(line, json::Indent::Compact);
  w.beginObject();
  w.key("schema");
  w.string(kSchema);
  w.key("timestamp");
  w.string(timestamp);
  w.key("trace_id");
  w.string(trace_id);
  w.key("component");
  w.string(component);
  w.key("stage");
  w.string(stage);
  if (direction != Direction::None) {
    w.key("direction");
    w.string(directionName(direction));
  }
  if (level != Level::None) {
    w.key("level");
    w.string(levelName(level));
  }
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // Durations below one millisecond leave the key out instead of writing 0: 999999 ns is omitted,
  // 2700000 ns is written as 2.
  if (duration.count() > 0 && millis > 0) {
    w.key("duration_ms");
    w.integer(millis);
  }
  if (write_data != nullptr) {
    w.key("data");
    // The rules are on for the data value only; the event's own keys and the error text are
    // written without them.
    w.setPlainRules(&rules_);
    (*write_data)(w);
    w.setPlainRules(nullptr);
  }
  if (!error.empty()) {
    w.key("error");
    w.string(error);
  }
  w.endObject();
  line += '\n';

  {
    std::lock_guard lock(mu_);
    writeLineLocked(line);
  }
  // Runs after mu_ is released, so the two mutexes are never held together.
  keepBuffer(std::move(line));
}

namespace {
constexpr std::size_t kSpareBuffers = 4;
// 8 MiB for each buffer, so the spare ones hold at most 4 * 8 = 32 MiB between them.
constexpr std::size_t kMaxSpareCapacity = 8 << 20;
constexpr std::size_t kMinLineCapacity = 256;
}  // namespace

std::string Logger::takeBuffer() {
  std::string buffer;
  {
    std::lock_guard lock(buffers_mu_);
    if (!spare_buffers_.empty()) {
      buffer = std::move(spare_buffers_.back());
      spare_buffers_.pop_back();
    }
  }
  // A spare buffer still holds an earlier line; the text must go, while the capacity is what it
  // was kept for.
  buffer.clear();
  buffer.reserve(kMinLineCapacity);
  return buffer;
}

// Small buffers are not worth keeping, since takeBuffer reserves that much anyway, and huge ones
// would hold on to memory. With spares of 1, 2, 3 and 4 MiB, a returned 3 MiB buffer replaces the
// 1 MiB one, and a 512 KiB buffer is freed.
void Logger::keepBuffer(std::string buffer) {
  if (buffer.capacity() <= kMinLineCapacity || buffer.capacity() > kMaxSpareCapacity) return;
  std::lock_guard lock(buffers_mu_);
  if (spare_buffers_.size() < kSpareBuffers) {
    spare_buffers_.push_back(std::move(buffer));
    return;
  }
  // Keep the largest ones: they are the ones that would regrow.
  auto smallest = std::min_element(
      spare_buffers_.begin(), spare_buffers_.end(),
      [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  if (smallest->capacity() < buffer.capacity()) *smallest = std::move(buffer);
}

// The caller must hold mu_. With MaxBytes 100 and size_ 90, a line of 10 bytes still fits and one
// of 11 rotates first. An event larger than MaxBytes is written whole into an empty file, and the
// next line then rotates it.
void Logger::writeLineLocked(const std::string& line) {
  if (!fd_) return;
  auto length = static_cast<std::int64_t>(line.size());
  // An empty live file is not rotated for an oversized event: that would only push the oldest
  // rotated file out and leave an empty one in its place.
  if (size_ > 0 && size_ + length > cfg_.MaxBytes) {
    (void)rotateLocked();
    if (!fd_) return;
  }
  std::string_view rest(line);
  // write may accept only part of the line, so the loop goes on with the rest. After an error
  // other than EINTR the remainder is dropped, but the bytes already written stay counted in
  // size_.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Logger::rotatedPath(std::int64_t index) const {
  return fmt::format("{}.{}", path_, index);
}

// Both callers hold mu_ and have already reset fd_, so a failed open leaves no live file and later
// lines are dropped until a Clear succeeds. O_TRUNC makes size_ 0 correct even if a file still
// exists at the path.
Result<void> Logger::openFreshLocked() {
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  size_ = 0;
  if (!fd) return fail(errnoText("open", path_));
  fd_ = std::move(fd);
  return ok();
}

Result<void> Logger::rotateLocked() {
  fd_.reset();
  const std::int64_t keep = cfg_.KeepFiles;
  // Goes from the oldest down, so that each target name is free before it is used. With KeepFiles
  // 4, ".4" is deleted, then ".3" becomes ".4", ".2" becomes ".3", ".1" becomes ".2" and the live
  // file ".1". With KeepFiles 1 the loop does not run and the last rename replaces ".1". Missing
  // files just make their rename fail, which is ignored.
  for (std::int64_t i = keep - 1; i >= 1; --i) {
    if (i + 1 == keep) ::unlink(rotatedPath(keep).c_str());
    ::rename(rotatedPath(i).c_str(), rotatedPath(i + 1).c_str());
  }
  ::rename(path_.c_str(), rotatedPath(1).c_str());
  return openFreshLocked();
}

std::vector<std::string> Logger::eventFiles() const {
  std::vector<std::string> files;
  if (!Enabled()) return files;
  {
    // The lock keeps a rotation or Clear from closing fd_ during the sync.
    std::lock_guard lock(mu_);
    if (fd_) ::fdatasync(fd_.get());
  }
  for (std::int64_t i = cfg_.KeepFiles; i >= 1; --i) {
    std::string p = rotatedPath(i);
    if (::access(p.c_str(), F_OK) == 0) files.push_back(std::move(p));
  }
  if (::access(path_.c_str(), F_OK) == 0) files.push_back(path_);
  return files;
}

std::vector<std::string> Logger::Events(int limit) const {
  std::vector<std::string> events;
  for (const auto& file : eventFiles()) readEventLines(file, events);
  // All files are read before the cut: with 5 events and a limit of 2, the first 3 are erased. A
  // limit of zero or below keeps everything.
  if (limit > 0 && events.size() > static_cast<size_t>(limit)) {
    events.erase(events.begin(), events.end() - limit);
  }
  return events;
}

Result<void> Logger::WriteJSONL(std::ostream& out, int limit) const {
  for (const auto& event : Events(limit)) {
    out << event << '\n';
    // Checked after each event, so a broken stream ends the export at once.
    if (!out) return fail("write trace export: stream error");
  }
  return ok();
}

// Holds mu_ throughout, so no event can be written between the deletion and the new file.
Result<void> Logger::Clear() {
  if (!Enabled()) return ok();
  std::lock_guard lock(mu_);
  fd_.reset();
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  // A Dir of "." normalises away, leaving path_ as the bare file name with an empty parent, which
  // the iterator could not open.
  if (dir.empty()) dir = ".";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Matching by prefix instead of by index also removes rotated files numbered above KeepFiles,
    // such as a ".7" left from a larger setting.
    if (hasPrefix(it->path().filename().string(), kLiveFileName)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  return openFreshLocked();
}

}  // namespace orvane::tracing
