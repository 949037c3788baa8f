// The calendar feed and import: encoding a year of household events, the feed over HTTP from
// the real server (first request after a change, and the 304 of an unchanged poll), and the
// import of a file of 5,000 instances.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "calendar/feed.h"
#include "calendar/import.h"
#include "support/server_process.h"

namespace orvane::calendar {
namespace {

constexpr int kEventsPerDay = 3;

// A year of a household's calendar: three events a day, every tenth all day, and an open
// reminder a day.
State yearOfEvents() {
  State s;
  date::sys_days first = date::year(2027) / 1 / 1;
  for (int d = 0; d < 365; ++d) {
    date::year_month_day day(first + date::days(d));
    for (int i = 0; i < kEventsPerDay; ++i) {
      CalendarEvent e;
      e.ID = fmt::format("event_{}_{}", d, i);
      e.Title = fmt::format("Termin {} · Müller, Schule; Sport", i);
      if ((d + i) % 10 == 0) {
        e.Start = formatDate(day);
        e.AllDay = true;
      } else {
        e.Start = formatRFC3339(
            zonedMidnight(day, *loadZone("Europe/Berlin")) + std::chrono::hours(8 + 3 * i),
            *loadZone("Europe/Berlin"));
      }
      e.Notes = "Bitte an die Unterlagen denken.\nRaum 2";
      e.CreatedAt = "2026-12-01T10:00:00+01:00";
      e.UpdatedAt = "2026-12-02T10:00:00+01:00";
      s.Events.push_back(std::move(e));
    }
    Reminder r;
    r.ID = fmt::format("rem_{}", d);
    r.Title = "Müll raus";
    r.At = formatDate(day) + "T19:00:00+01:00";
    r.CreatedAt = "2026-12-01T10:00:00+01:00";
    s.Reminders.push_back(std::move(r));
  }
  return s;
}

void BM_FeedEncodeYear(benchmark::State& st) {
  State s = yearOfEvents();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto feed = encodeFeed(s, "Europe/Berlin");
    bytes = feed->size();
    benchmark::DoNotOptimize(feed);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.counters["events"] = static_cast<double>(s.Events.size() + s.Reminders.size());
}
BENCHMARK(BM_FeedEncodeYear)->Unit(benchmark::kMillisecond);

// An exporter's file: `count` single events, one an hour from now on, in a mix of zone forms.
std::string fileOf(int count) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//DE\r\n";
  std::time_t now = std::time(nullptr);
  const char* forms[] = {"DTSTART:{}Z", "DTSTART;TZID=Europe/Berlin:{}",
                         "DTSTART;TZID=W. Europe Standard Time:{}"};
  for (int i = 0; i < count; ++i) {
    std::time_t t = now + static_cast<std::time_t>(i) * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    out += fmt::format("BEGIN:VEVENT\r\nUID:bench-{}\r\n", i);
    out += fmt::format(fmt::runtime(forms[i % 3]), stamp);
    out +=
        fmt::format("\r\nSUMMARY:Termin {}\r\nDESCRIPTION:Notiz\\, mit Komma\r\nEND:VEVENT\r\n", i);
  }
  return out + "END:VCALENDAR\r\n";
}

void BM_Import5000Instances(benchmark::State& st) {
  std::string text = fileOf(5000);
  for (auto _ : st) {
    ImportWindow w = ImportWindow::around(std::chrono::system_clock::now());
    auto parsed = parseCalendar(Context::Background(), text, "bench", "Europe/Berlin", w);
    State s;
    ImportSummary summary = applyImport(s, "bench", *parsed, w, "2026-12-21T10:00:00+01:00");
    if (summary.added != 5000) st.SkipWithError("not every instance imported");
    benchmark::DoNotOptimize(s);
  }
  st.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Import5000Instances)->Unit(benchmark::kMillisecond);

// The same year through the real server: imported once, then fetched.
class ServedYear {
 public:
  ServedYear() : server_(testing::Env{{"HOME_AUTOMATION_INTERVAL", "0"}}) {
    auto c = server_.client();
    auto res = c.Post("/api/calendar/import",
                      testing::MultipartFormDataItems{
                          {"file", fileOf(365 * kEventsPerDay), "jahr.ics", "text/calendar"}});
    if (!res || res->status != 200) std::abort();
  }
  testing::TestClient client() { return server_.client(); }

 private:
  testing::ServerProcess server_;
};

ServedYear& served() {
  static ServedYear year;
  return year;
}

// First request after a change: the feed is encoded again.
void BM_FeedHttpFirstAfterChange(benchmark::State& st) {
  auto c = served().client();
  std::size_t bytes = 0;
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto changed = c.Post(
        "/api/reminders",
        fmt::format(R"({{"id":"rem_bench","title":"Lauf {}","at":"2027-01-05T19:00:00+01:00"}})",
                    ++n),
        "application/json");
    if (!changed || changed->status != 200) st.SkipWithError("change refused");
    st.ResumeTiming();
    auto res = c.Get("/calendar.ics");
    if (!res || res->status != 200) st.SkipWithError("feed failed");
    bytes = res->body.size();
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FeedHttpFirstAfterChange)->Unit(benchmark::kMillisecond)->Iterations(20);

// A phone's poll of an unchanged calendar.
void BM_FeedHttpNotModified(benchmark::State& st) {
  auto c = served().client();
  auto first = c.Get("/calendar.ics", {{"Accept-Encoding", "gzip"}});
  std::string etag = first->get_header_value("ETag");
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto res = c.Get("/calendar.ics", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}});
    if (!res || res->status != 304) st.SkipWithError("no 304");
    bytes = res->body.size();
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.counters["gzip_bytes_first"] = static_cast<double>(first->body.size());
}
BENCHMARK(BM_FeedHttpNotModified)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::calendar
