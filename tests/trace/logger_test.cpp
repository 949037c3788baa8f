/*
 * Exercises the trace logger against real files in temporary directories: what an event line
 * contains, what is redacted or cut before it is written, and how files rotate, are read back and
 * are cleared. Most tests open a logger from a small config, record events that carry a number,
 * and then compare those numbers with what Events returns or what the files hold. Reading the
 * files directly shows where an event landed, while Events shows the merged view, oldest first.
 * Size limits are set very low where rotation matters, so that a handful of events is enough to
 * trigger it.
 */
#include "trace/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace orvane::tracing {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Leaves the size, file count and string limits unset, so tests get the defaults unless they set
// their own.
Config enabledConfig(const std::string& dir) {
  Config cfg;
  cfg.Enabled = true;
  cfg.Dir = dir;
  return cfg;
}

// ASSERT macros need a void function, so a failed open is reported with EXPECT and answered with
// null.
std::unique_ptr<Logger> mustOpen(Config cfg) {
  auto logger = Logger::New(std::move(cfg));
  EXPECT_TRUE(logger.has_value()) << (logger ? "" : logger.error().message);
  return logger ? std::move(*logger) : nullptr;
}

// Reads one file as it stands, including lines that Events would skip. A file that cannot be
// opened gives an empty list.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line that is not JSON fails the test and yields a default value, so the caller can carry on.
json::Value parsed(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : json::Value();
}

// The "n" member of each event's data, in order.
std::vector<int> sequence(const std::vector<std::string>& lines) {
  std::vector<int> out;
  // Needs an integer data.n in each line and keeps the order of the input, so one comparison
  // checks both which events are present and how they are ordered.
  for (const auto& line : lines) out.push_back(parsed(line)["data"]["n"].get<int>());
  return out;
}

// The number identifies the event when it is read back, and the padding makes it large enough for
// tests that depend on file size.
void recordNumbered(Logger& log, int n, const std::string& padding = "") {
  log.Record(Context::Background().WithTrace("t_1"), "test", "step", tracing::Direction::Input,
             tracing::Level::Info, json::Value{{"n", n}, {"pad", padding}}, "", nanoseconds(0));
}

TEST(LoggerTest, WritesEventKeysInOrderWithOptionalFieldsLeftOut) {
  TempDir dir;
  auto log = mustOpen(enabledConfig(dir.path()));
  auto ctx = Context::Background().WithTrace("http_1_abc");
  log->Record(ctx, "ollama", "response", tracing::Direction::Output, tracing::Level::Error,
              json::Value{{"a", 1}}, "boom", microseconds(1900));
  // No data at all, in contrast to the empty object and the empty array in the next two records,
  // which must still be written.
  log->Record(ctx, "agent", "plan", tracing::Direction::None, tracing::Level::None, std::nullopt,
              "", nanoseconds(0));
  log->Record(ctx, "agent", "plan", tracing::Direction::None, tracing::Level::None,
              json::Value::object(), "", -milliseconds(5));
  log->Record(ctx, "agent", "plan", tracing::Direction::None, tracing::Level::None,
              json::Value::array(), "", microseconds(500));

  auto events = log->Events(0);
  ASSERT_EQ(events.size(), 4u);
  json::Value first = parsed(events[0]);
  // The keys are collected in iteration order, so this checks the order in the line and not just
  // the set of keys. Sorted keys would fail, as "component" would come before "schema".
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "timestamp", "trace_id", "component", "stage",
                                            "direction", "level", "duration_ms", "data", "error"}));
  EXPECT_EQ(first["schema"], "orvane.debug.v1");
  EXPECT_EQ(first["trace_id"], "http_1_abc");
  EXPECT_EQ(first["duration_ms"], 1);  // 1.9 ms, truncated
  EXPECT_EQ(first["error"], "boom");

  // No data, no direction or level, no positive duration: those keys are left out.
  EXPECT_EQ(events[1].find("\"data\""), std::string::npos);
  // Searches the raw line for the bare word, which would also find it in a value. That works
  // because neither the component, the stage nor the trace id contains it.
  EXPECT_EQ(events[1].find("direction"), std::string::npos);
  EXPECT_EQ(events[1].find("level"), std::string::npos);
  EXPECT_EQ(events[1].find("duration_ms"), std::string::npos);
  // Empty containers are data all the same; negative and sub-millisecond durations are dropped.
  EXPECT_NE(events[2].find("\"data\":{}"), std::string::npos);
  EXPECT_EQ(events[2].find("duration_ms"), std::string::npos);
  EXPECT_NE(events[3].find("\"data\":[]"), std::string::npos);
  EXPECT_EQ(events[3].find("duration_ms"), std::string::npos);
}

// Both records use a context without a trace id. Each must get an id of its own, so that unrelated
// background events are not grouped as one trace.
TEST(LoggerTest, RecordWithoutTraceIdGetsItsOwnBackgroundId) {
  TempDir dir;
  auto log = mustOpen(enabledConfig(dir.path()));
  log->Record(Context::Background(), "scout", "start", tracing::Direction::None,
              tracing::Level::Info, std::nullopt, "", {});
  log->Record(Context::Background(), "scout", "start", tracing::Direction::None,
              tracing::Level::Info, std::nullopt, "", {});
  auto events = log->Events(0);
  ASSERT_EQ(events.size(), 2u);
  std::string a = parsed(events[0])["trace_id"], b = parsed(events[1])["trace_id"];
  EXPECT_TRUE(std::regex_match(a, std::regex("bg_[0-9]+_[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
}

// Changes the time zone of the whole process, so the earlier TZ value has to be put back before
// the test ends.
TEST(LoggerTest, TimestampIsLocalRfc3339WithTrimmedFraction) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library take up the new TZ value. It is repeated after each change.
  tzset();
  // The cast is needed because the tick of system_clock differs between platforms. The
  // one-nanosecond case below needs a clock that counts nanoseconds.
  auto at = [](std::int64_t unix_nanos) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(unix_nanos)));
  };
  // 2026-03-14T08:05:00Z is 09:05 in Berlin (winter), 2026-07-01T10:00:00Z is 12:00 (summer).
  const std::int64_t winter = 1773475500LL * 1'000'000'000;
  const std::int64_t summer = 1782900000LL * 1'000'000'000;
  EXPECT_EQ(formatTimestamp(at(winter)), "2026-03-14T09:05:00+01:00");
  // Trailing zeros go, leading ones stay: 250,000,000 ns is written as .25, but 1 ns needs all
  // nine digits. A whole second has no fraction at all.
  EXPECT_EQ(formatTimestamp(at(winter + 250'000'000)), "2026-03-14T09:05:00.25+01:00");
  EXPECT_EQ(formatTimestamp(at(winter + 1)), "2026-03-14T09:05:00.000000001+01:00");
  EXPECT_EQ(formatTimestamp(at(summer + 123'456'789)), "2026-07-01T12:00:00.123456789+02:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatTimestamp(at(winter)), "2026-03-14T08:05:00Z");
  // By now old_tz only tells whether TZ was set. An unset variable must be unset again, because an
  // empty TZ does not mean the same as none.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(LoggerTest, TraceIdsAndContexts) {
  // The id is the prefix, a run of digits and twelve hex digits, joined by underscores. A blank
  // prefix is replaced by "trace".
  EXPECT_TRUE(std::regex_match(NewTraceID("http"), std::regex("http_[0-9]{13}_[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(NewTraceID("  "), std::regex("trace_[0-9]+_[0-9a-f]{12}")));
  // rfind with position 0 can match only at the start, so a result of 0 means that the string has
  // this prefix.
  EXPECT_EQ(NewTraceID(" x ").rfind(" x _", 0), 0u);  // a non-blank prefix is kept as given
  EXPECT_NE(NewTraceID("bg"), NewTraceID("bg"));

  auto root = Context::Background();
  EXPECT_EQ(TraceID(root), "");
  EXPECT_EQ(TraceID(WithTrace(root, "command_1_ff")), "command_1_ff");
  // A blank id counts as none: WithTrace puts a generated one in its place.
  EXPECT_EQ(TraceID(WithTrace(root, " \t")).rfind("trace_", 0), 0u);

  auto [fresh, fresh_id] = EnsureTrace(root, "kanban");
  EXPECT_EQ(fresh_id.rfind("kanban_", 0), 0u);
  EXPECT_EQ(TraceID(fresh), fresh_id);
  // The context already has an id, so it is kept and the prefix "scout" goes unused. This keeps
  // nested steps in the trace of their caller.
  auto [same, same_id] = EnsureTrace(fresh, "scout");
  EXPECT_EQ(same_id, fresh_id);
  EXPECT_EQ(TraceID(same), fresh_id);
}

// The secret words anywhere in a key, in any case, also after non-ASCII letters, and the near
// misses that are not secret.
TEST(LoggerTest, SecretKeyFindsTheWordsAnywhere) {
  // Near misses matter as much as hits here. "ÄPIKEY" is not secret because Ä is not folded to A,
  // while "ÜBERAPIKEY" contains the plain word. "userPin" counts because the capital starts a new
  // word, but the "pin" inside "spinach" does not. "estimated_tokens" stays readable although
  // "token" alone is secret.
  const std::pair<std::string_view, bool> cases[] = {
      {"password", true},
      {"db_PASSWORD", true},
      {"passwd_hint", true},
      {"Authorization", true},
      {"proxy-authorization", true},
      {"x_api_key", true},
      {"apiKeyId", true},
      {"clientSecret", true},
      {"Bearer", true},
      {"SetCookie", true},
      {"Überpasswort_password", true},
      {"ÄPIKEY", false},
      {"ÜBERAPIKEY", true},
      {"passw", false},
      {"secre", false},
      {"authorizatio", false},
      {"createdAt", false},
      {"title", false},
      {"", false},
      {"cookie", true},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxsecret", true},
      // Separators between the words of a name count as nothing.
      {"pass_word", true},
      {"api-key", true},
      {"X-Api-Key", true},
      // Tokens, sessions, keys and credentials of common APIs.
      {"token", true},
      {"access_token", true},
      {"refresh_token", true},
      {"id_token", true},
      {"csrfToken", true},
      {"X-Auth-Token", true},
      {"session", true},
      {"sessionId", true},
      {"PHPSESSID", true},
      {"private_key", true},
      {"privateKey", true},
      {"aws_secret_access_key", true},
      {"AccessKeyId", true},
      {"signing-key", true},
      {"credentials", true},
      {"passphrase", true},
      {"passcode", true},
      // Short words count only as words of the name.
      {"pin", true},
      {"PIN", true},
      {"pin_code", true},
      {"userPin", true},
      {"auth", true},
      {"otp", true},
      {"jwt", true},
      {"xsrf", true},
      {"shopping", false},
      {"pinned", false},
      {"spinach", false},
      {"author", false},
      {"mapping", false},
      // The system's own token counts stay readable.
      {"estimated_tokens", false},
      {"historyTokens", false},
      {"prompt_estimated_tokens", false},
  };
  // The key is added to the message because all the cases share this one line.
  for (const auto& [key, secret] : cases) EXPECT_EQ(tracing::secretKey(key), secret) << key;
}

TEST(LoggerTest, RedactsSecretKeysAtAnyDepth) {
  TempDir dir;
  auto log = mustOpen(enabledConfig(dir.path()));
  // The secret keys hold strings, a number, null, a list and an object, to show that the key alone
  // decides and that the type of the value does not matter.
  json::Value data = json::Value::parse(R"({
    "Authorization": "Bearer abc",
    "estimated_tokens": "visible",
    "nested": {"x_api_key": "k", "list": [{"db_password": {"deep": 1}}, {"SetCookie": [1, 2]}]},
    "headers": {"X-Secret-Thing": 5, "apiKeyId": "k2", "passwd_hint": null, "count": 3}
  })");
  json::Value clean = log->Sanitize(data);
  EXPECT_EQ(clean["Authorization"], "[REDACTED]");
  EXPECT_EQ(clean["estimated_tokens"], "visible");
  EXPECT_EQ(clean["nested"]["x_api_key"], "[REDACTED]");
  // The whole object under the key is replaced, so nothing of its inner members remains.
  EXPECT_EQ(clean["nested"]["list"][0]["db_password"], "[REDACTED]");
  EXPECT_EQ(clean["nested"]["list"][1]["SetCookie"], "[REDACTED]");
  EXPECT_EQ(clean["headers"]["X-Secret-Thing"], "[REDACTED]");
  EXPECT_EQ(clean["headers"]["apiKeyId"], "[REDACTED]");
  EXPECT_EQ(clean["headers"]["passwd_hint"], "[REDACTED]");
  EXPECT_EQ(clean["headers"]["count"], 3);

  // The same holds for what is written to the file.
  log->Record(Context::Background(), "http", "request", tracing::Direction::Input,
              tracing::Level::Info, data, "", {});
  auto events = log->Events(0);
  ASSERT_EQ(events.size(), 1u);
  // Searches the raw line rather than one member, so the secret would be found wherever it had
  // been written.
  EXPECT_EQ(events[0].find("Bearer abc"), std::string::npos);
  EXPECT_NE(events[0].find("visible"), std::string::npos);
}

TEST(LoggerTest, CutsLongStringsByCodePoints) {
  TempDir dir;
  Config cfg = enabledConfig(dir.path());
  cfg.MaxString = 10;
  auto log = mustOpen(cfg);
  // Three times the string limit set above, to show that the limit applies to values and not to
  // keys.
  const std::string long_key(30, 'k');
  // "long" has 25 letters: 10 are kept and 15 reported as cut. "umlauts" has 12 letters in 24
  // bytes, so counting bytes would keep only five letters, while counting code points keeps ten
  // and cuts two. "exact" sits right at the limit and stays whole. The list holds one string of 11
  // characters, which loses one.
  json::Value data = {{"long", "abcdefghijklmnopqrstuvwxy"},
                      {"exact", "0123456789"},
                      {"umlauts", "äöüäöüäöüäöü"},
                      {"list", {"12345678901"}},
                      {long_key, 1}};
  json::Value clean = log->Sanitize(data);
  EXPECT_EQ(clean["long"], "abcdefghij\n[\u2026 15 chars truncated \u2026]");
  EXPECT_EQ(clean["exact"], "0123456789");
  EXPECT_EQ(clean["umlauts"], "äöüäöüäöüä\n[\u2026 2 chars truncated \u2026]");
  EXPECT_EQ(clean["list"][0], "1234567890\n[\u2026 1 chars truncated \u2026]");
  EXPECT_TRUE(clean.contains(long_key));  // keys are never cut
}

// Data written straight from typed values must give the line that their JSON value gives: the
// same redaction at any depth (a redacted typed list is swallowed whole), the same cuts, the
// numbers as doubles (an integer above 2^53 rounds, a typed -0 is 0), and an invalid byte as the
// U+FFFD a decoded copy would hold.
TEST(LoggerTest, TypedDataIsWrittenAsItsJsonValueWouldBe) {
  TempDir dir;
  Config cfg = enabledConfig(dir.path());
  cfg.MaxString = 10;
  auto log = mustOpen(cfg);
  const std::vector<std::string> secrets = {"pw1", "pw2"};
  // The first number is 2^53 + 1, which a double cannot hold, so it is written as
  // 9007199254740992.
  const std::vector<std::int64_t> numbers = {9007199254740993, -3};
  // The byte C3 opens a two-byte UTF-8 sequence, but a space follows, so it is invalid and becomes
  // one U+FFFD. The text then counts 21 characters: "caf", the replacement, the space and "abcde"
  // make the 10 that are kept, and 11 are cut.
  const std::string text = "caf\xc3 abcdefghijklmnop";
  // Takes the writer as a parameter, so the same calls can fill a plain string and also feed
  // RecordWith.
  auto writeTyped = [&](json::Writer& w) {
    w.beginObject();
    w.key("db_password");
    json::write(w, secrets);
    w.key("nested");
    w.beginObject();
    w.key("Authorization");
    w.beginObject();
    w.key("deep");
    json::write(w, secrets);
    w.endObject();
    w.key("numbers");
    json::write(w, numbers);
    w.key("zero");
    w.number(-0.0);
    w.endObject();
    w.key("text");
    w.string(text);
    w.key("after");
    w.boolean(true);
    w.endObject();
  };
  std::string encoded;
  {
    // A plain writer without redaction or cuts. Its output is parsed into the JSON value for the
    // first record, which serves as the reference for the typed one.
    json::Writer w(encoded, json::Indent::Compact);
    writeTyped(w);
  }
  json::Value as_value = *json::parse(encoded);
  const Context ctx = Context::Background().WithTrace("t_1");
  log->Record(ctx, "test", "typed", tracing::Direction::None, tracing::Level::None, as_value, "",
              nanoseconds(0));
  log->RecordWith(ctx, "test", "typed", tracing::Direction::None, tracing::Level::None, writeTyped,
                  "", nanoseconds(0));
  // Read from the file, because the comparison is about the exact bytes written.
  auto lines = fileLines(dir.path() + "/orvane-debug.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  // The two records carry different timestamps, so the comparison starts at the data member.
  auto dataOf = [](const std::string& line) { return line.substr(line.find(R"("data":)")); };
  EXPECT_EQ(dataOf(lines[1]), dataOf(lines[0]));
  // The check above would also pass if both forms were wrong in the same way, so the exact text is
  // pinned down too. The line break in the cut marker appears as an escape, since an event must
  // stay on one line.
  EXPECT_EQ(dataOf(lines[1]),
            R"("data":{"db_password":"[REDACTED]","nested":{"Authorization":"[REDACTED]",)"
            R"("numbers":[9007199254740992,-3],"zero":0},"text":")"
            "caf\xef\xbf\xbd abcde\\n[\u2026 11 chars truncated \u2026]"
            R"(","after":true}})");
}

TEST(LoggerTest, NewAppliesDefaultsAndCreatesFilesPrivately) {
  TempDir dir;
  // None of these directories exists yet, so New has to create the whole chain.
  std::string trace_dir = dir.file("a/b/debug");
  auto log = mustOpen(enabledConfig(trace_dir));
  Config cfg = log->config();
  // 25 * 1024 * 1024 bytes.
  EXPECT_EQ(cfg.MaxBytes, 26214400);
  EXPECT_EQ(cfg.KeepFiles, 4);
  EXPECT_EQ(cfg.MaxString, 24000);
  EXPECT_EQ(log->path(), trace_dir + "/orvane-debug.jsonl");
  struct stat st {};
  ASSERT_EQ(::stat(log->path().c_str(), &st), 0);
  // The file must be readable and writable by its owner and closed to everyone else. For the
  // directory below, the owner needs full access and others must not be able to write.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(trace_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700);
  EXPECT_EQ(st.st_mode & 0022, 0);

  Config defaults;
  // The default directory is relative to the working directory. Checking it on a disabled logger
  // avoids creating it there.
  defaults.Enabled = false;
  auto disabled = mustOpen(defaults);
  EXPECT_EQ(disabled->config().Dir, "./data/debug");
}

TEST(LoggerTest, NewFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating "plain/debug" fails
  // whatever rights the test runs with.
  std::ofstream(dir.file("plain")) << "x";
  auto log = Logger::New(enabledConfig(dir.file("plain/debug")));
  ASSERT_FALSE(log.has_value());
  EXPECT_NE(log.error().message.find("plain"), std::string::npos) << log.error().message;
}

// Logging is off in a default config. Opening, recording, reading and clearing must all go through
// without error and without creating the directory.
TEST(LoggerTest, DisabledLoggerTouchesNoFile) {
  TempDir dir;
  Config cfg;
  cfg.Dir = dir.file("never");
  auto log = mustOpen(cfg);
  EXPECT_FALSE(log->Enabled());
  log->Record(Context::Background(), "http", "request", tracing::Direction::None,
              tracing::Level::Info, json::Value{{"a", 1}}, "", {});
  EXPECT_TRUE(log->Events(0).empty());
  EXPECT_TRUE(log->Clear().has_value());
  EXPECT_FALSE(fs::exists(dir.file("never")));
}

TEST(LoggerTest, RotatesWhenTheNextEventWouldPassTheLimit) {
  TempDir dir;
  const std::string pad(200, 'p');
  Config cfg = enabledConfig(dir.path());
  cfg.MaxBytes = 1;  // measure one event first
  {
    TempDir probe;
    auto measure = mustOpen(enabledConfig(probe.path()));
    recordNumbered(*measure, 1, pad);
    // Room for two and a half events. If one takes 300 bytes the limit is 750: two make 600, and a
    // third would reach 900, so the file is rotated first. The spare half absorbs small
    // differences in line length, such as a shorter time fraction.
    cfg.MaxBytes = static_cast<std::int64_t>(fs::file_size(measure->path())) * 5 / 2;
  }
  auto log = mustOpen(cfg);
  for (int n = 1; n <= 3; ++n) recordNumbered(*log, n, pad);
  // The event that did not fit goes whole into the new live file, and the full file becomes ".1".
  EXPECT_EQ(sequence(fileLines(log->path() + ".1")), (std::vector<int>{1, 2}));
  EXPECT_EQ(sequence(fileLines(log->path())), (std::vector<int>{3}));
  EXPECT_EQ(sequence(log->Events(0)), (std::vector<int>{1, 2, 3}));
}

TEST(LoggerTest, SizeOfAnExistingLiveFileCounts) {
  TempDir dir;
  std::string live = dir.file("orvane-debug.jsonl");
  // 13 bytes with the newline, which leaves 7 of the 20 allowed below. The first event is longer
  // than that, so it rotates the old file away. A logger that counted from zero on opening would
  // also have to rotate at the right moment, but could not know of these bytes.
  std::ofstream(live) << "{\"old\":true}\n";
  Config cfg = enabledConfig(dir.path());
  cfg.MaxBytes = 20;  // the old line leaves no room
  auto log = mustOpen(cfg);
  recordNumbered(*log, 1);
  EXPECT_EQ(fileLines(live + ".1"), (std::vector<std::string>{"{\"old\":true}"}));
  EXPECT_EQ(sequence(fileLines(live)), (std::vector<int>{1}));
}

TEST(LoggerTest, KeepsOnlyTheConfiguredNumberOfRotatedFiles) {
  for (int keep : {1, 2, 3}) {
    SCOPED_TRACE(keep);
    TempDir dir;
    Config cfg = enabledConfig(dir.path());
    cfg.MaxBytes = 10;  // every event is larger: each one starts a file of its own
    cfg.KeepFiles = keep;
    auto log = mustOpen(cfg);
    // More events than the files can hold, so the oldest must be dropped. With keep = 2 there are
    // six: the live file holds 6, ".1" holds 5, ".2" holds 4, and 1 to 3 are gone.
    const int total = keep + 4;
    for (int n = 1; n <= total; ++n) recordNumbered(*log, n);

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.insert(entry.path().filename().string());
    }
    std::set<std::string> expected = {"orvane-debug.jsonl"};
    for (int i = 1; i <= keep; ++i) expected.insert("orvane-debug.jsonl." + std::to_string(i));
    // Comparing the full set of names also catches a rotated file that should have been deleted.
    EXPECT_EQ(names, expected);

    std::vector<int> newest;
    for (int n = total - keep; n <= total; ++n) newest.push_back(n);
    EXPECT_EQ(sequence(log->Events(0)), newest);  // oldest first across the files
    EXPECT_EQ(sequence(fileLines(log->path() + ".1")), (std::vector<int>{total - 1}));
  }
}

TEST(LoggerTest, EventsSkipsInvalidLinesAndHonoursTheLimit) {
  TempDir dir;
  auto log = mustOpen(enabledConfig(dir.path()));
  for (int n = 1; n <= 5; ++n) recordNumbered(*log, n);
  {
    // Written past the logger while it has the file open. This adds three lines that are not
    // events: plain text, an empty line and JSON that breaks off.
    std::ofstream out(log->path(), std::ios::app);
    out << "this is not json\n\n{\"cut\": \n";
  }
  for (int n = 6; n <= 10; ++n) recordNumbered(*log, n);
  EXPECT_EQ(sequence(log->Events(0)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The limit counts valid events from the newest backwards. Zero and negative limits mean no
  // limit, and one above the total returns everything.
  EXPECT_EQ(sequence(log->Events(3)), (std::vector<int>{8, 9, 10}));
  EXPECT_EQ(sequence(log->Events(-1)).size(), 10u);
  EXPECT_EQ(sequence(log->Events(50)).size(), 10u);
}

TEST(LoggerTest, LineOverFourMebibytesEndsTheReadingOfItsFile) {
  TempDir dir;
  std::string live = dir.file("orvane-debug.jsonl");
  {
    // The second line is longer than kMaxLineBytes because of the text around its padding. Reading
    // this file stops there, so the valid event 2 after it is not returned.
    std::ofstream rotated(live + ".1");
    rotated << "{\"data\":{\"n\":1}}\n";
    rotated << "{\"data\":{\"n\":0,\"big\":\"" << std::string(kMaxLineBytes, 'x') << "\"}}\n";
    rotated << "{\"data\":{\"n\":2}}\n";
    // Both streams close at the end of this block, so their contents are on disk before the logger
    // opens the directory.
    std::ofstream current(live);
    // A line of a little over 3 MiB is large but still within the limit, so it must be read.
    current << "{\"data\":{\"n\":3,\"big\":\"" << std::string(3 << 20, 'y') << "\"}}\n";
    current << "{\"data\":{\"n\":4}}";  // the last line may lack its newline
  }
  auto log = mustOpen(enabledConfig(dir.path()));
  // Event 1 came before the long line and is kept. Events 3 and 4 show that the next file is still
  // read.
  EXPECT_EQ(sequence(log->Events(0)), (std::vector<int>{1, 3, 4}));
}

TEST(LoggerTest, ClearRemovesEveryTraceFileAndStartsAfresh) {
  TempDir dir;
  Config cfg = enabledConfig(dir.path());
  // Each event is larger than this, so the four records are spread over the live file and three
  // rotated ones.
  cfg.MaxBytes = 10;
  auto log = mustOpen(cfg);
  for (int n = 1; n <= 4; ++n) recordNumbered(*log, n);
  // Not a name that rotation produces, yet Clear removes it because it begins with the live file's
  // name. The unrelated file must survive.
  std::ofstream(dir.file("orvane-debug.jsonl.bak")) << "{}\n";
  std::ofstream(dir.file("unrelated.txt")) << "keep me";

  ASSERT_TRUE(log->Clear().has_value());
  EXPECT_TRUE(log->Events(0).empty());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"orvane-debug.jsonl", "unrelated.txt"}));
  // Clear leaves an empty live file in place, ready for the next record.
  EXPECT_EQ(fs::file_size(log->path()), 0u);

  recordNumbered(*log, 5);
  EXPECT_EQ(sequence(log->Events(0)), (std::vector<int>{5}));
}

TEST(LoggerTest, FailedClearLeavesNoLiveFileAndDropsLaterRecords) {
  TempDir dir;
  std::string trace_dir = dir.file("debug");
  auto log = mustOpen(enabledConfig(trace_dir));
  recordNumbered(*log, 1);
  // Takes the directory away underneath the open logger, so Clear has nowhere to create a new live
  // file.
  fs::remove_all(trace_dir);
  EXPECT_FALSE(log->Clear().has_value());
  // With the directory back, a missing event can no longer be put down to a missing directory.
  fs::create_directories(trace_dir);
  recordNumbered(*log, 2);  // dropped: there is no open live file any more
  EXPECT_TRUE(log->Events(0).empty());
  EXPECT_FALSE(fs::exists(log->path()));
}

TEST(LoggerTest, WriteJsonlWritesOneEventPerLineAndReportsWriteErrors) {
  TempDir dir;
  auto log = mustOpen(enabledConfig(dir.path()));
  for (int n = 1; n <= 3; ++n) recordNumbered(*log, n);
  std::ostringstream out;
  ASSERT_TRUE(log->WriteJSONL(out, 2).has_value());
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(sequence(lines), (std::vector<int>{2, 3}));
  // getline accepts a last line without a newline, so the final one is checked separately.
  EXPECT_EQ(out.str().back(), '\n');

  std::ostringstream broken;
  // A stream with badbit set refuses output, which stands in for a failed write.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(log->WriteJSONL(broken, 0).has_value());
}

// Eight threads write 300 events each through one logger. Afterwards the files must hold exactly
// those 2400, each intact and none twice.
TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  TempDir dir;
  Config cfg = enabledConfig(dir.path());
  cfg.MaxBytes = 64 * 1024;  // rotations happen while the threads write
  // The texts average about 450 bytes, so 2400 events come to more than 1 MB. That fills well over
  // ten files of 64 KiB but stays far below 100.
  cfg.KeepFiles = 100;       // ...but nothing is thrown away
  auto log = mustOpen(cfg);
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread writes its own letter in lengths from 0 to 899, so mixed lines would show.
        // Thread 2 at i = 10 gives (370 + 202) % 900 = 572 times 'c'.
        std::string text(static_cast<size_t>((i * 37 + t * 101) % 900), static_cast<char>('a' + t));
        log->Record(Context::Background(), "test", "load", tracing::Direction::None,
                    tracing::Level::Info, json::Value{{"thread", t}, {"i", i}, {"text", text}}, "",
                    {});
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::pair<int, int>> seen;
  std::vector<std::string> files = {log->path()};
  for (int i = 1; i <= cfg.KeepFiles; ++i) files.push_back(log->path() + "." + std::to_string(i));
  for (const auto& file : files) {
    // The names cover the most files that could be kept, and fewer exist.
    if (!fs::exists(file)) continue;
    for (const auto& line : fileLines(file)) {
      auto v = json::parse(line);
      ASSERT_TRUE(v.has_value()) << "interleaved line in " << file;
      int t = (*v)["data"]["thread"], i = (*v)["data"]["i"];
      const std::string& text = (*v)["data"]["text"].get_ref<const std::string&>();
      // A letter from another thread inside the text would mean that two writes had mixed, even if
      // the line still parsed.
      EXPECT_EQ(text, std::string(text.size(), static_cast<char>('a' + t)));
      // insert reports false for a pair already present, so an event written twice fails here. The
      // count after the loop shows that none is missing.
      EXPECT_TRUE(seen.insert({t, i}).second);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  // Confirms that a rotation took place during the run; otherwise the test would not have covered
  // writing across a file change.
  EXPECT_GT(fs::file_size(log->path() + ".1"), 0u);
}

}  // namespace
}  // namespace orvane::tracing
