// The calendar interop routes through the real binary: the feed read back by libical and by
// python3-icalendar, its entity tags and gzip form, the .ics import, and subscriptions fetched
// from a loopback HTTP server.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string instead of an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One event as a reader saw it: times in UTC ("...Z") or dates.
struct Seen {
  // All plain text, so both readers can be held against the same expected values. The end is
  // exclusive, as iCalendar has it: a holiday through 14 July ends on "2027-07-15".
  std::string summary, description, location, start, end;
};

// `gmtime_r` keeps the result independent of the time zone set on the test machine.
std::string utcText(std::time_t t) {
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Gives "" for a missing time, a bare date for a whole-day one and "floating" for a time without a
// zone. No expected value reads "floating", so a feed that lost its zone fails the comparison.
std::string icalWhen(icaltimetype t) {
  if (icaltime_is_null_time(t)) return "";
  if (t.is_date) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
  }
  if (!t.zone) return "floating";
  // Uses the zone that parsing attached to the time: 09:30 in Berlin on 27 March 2027, at +01:00,
  // becomes 08:30Z.
  return utcText(icaltime_as_timet_with_zone(t, t.zone));
}

// Collects the events by UID. Two events with the same UID would fall together here, which the
// size check in the test then reveals.
std::map<std::string, Seen> readWithLibical(const std::string& text) {
  std::map<std::string, Seen> out;
  icalcomponent* cal = icalparser_parse_string(text.c_str());
  EXPECT_NE(cal, nullptr);
  if (!cal) return out;
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    // libical returns a null pointer for a property the event lacks, and a `std::string` must not
    // be built from one.
    auto text_of = [](const char* v) { return std::string(v ? v : ""); };
    out[icalcomponent_get_uid(ev)] =
        Seen{text_of(icalcomponent_get_summary(ev)), text_of(icalcomponent_get_description(ev)),
             text_of(icalcomponent_get_location(ev)), icalWhen(icalcomponent_get_dtstart(ev)),
             icalWhen(icalcomponent_get_dtend(ev))};
  }
  // Frees the events along with the calendar; their texts have been copied into `out` by then.
  icalcomponent_free(cal);
  return out;
}

// Writes the feed to a file and runs the script named by the `PY_READ_ICS` macro on it. The script
// prints one JSON object per line for each event, with the same fields as `Seen`.
std::map<std::string, Seen> readWithPython(const testing::TempDir& dir, const std::string& text) {
  std::string file = dir.file("feed.ics");
  std::ofstream(file, std::ios::binary) << text;
  // Debian's interpreter, which has python3-icalendar, whatever else is first on the path.
  std::string cmd = "/usr/bin/python3 " PY_READ_ICS " " + file;
  std::map<std::string, Seen> out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string lines;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) lines += buf;
  // `pclose` returns the exit status, so a script that failed is reported together with what it
  // printed.
  EXPECT_EQ(p ? pclose(p) : -1, 0) << lines;
  std::stringstream ss(lines);
  for (std::string line; std::getline(ss, line);) {
    auto j = json::parse(line);
    out[j["uid"]] = Seen{j["summary"], j["description"], j["location"], j["start"], j["end"]};
  }
  return out;
}

// Checks lead bytes and continuation bytes, which is enough to notice a character cut by folding.
// If "ü" (C3 BC) were split, the first line would end before its second byte and the next would
// begin with BC, which is no lead byte; both return false.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte tell the length of the character, and 0 marks a byte that
    // cannot start one. For "ü", 0xC3 >> 5 is 6, so two bytes belong together.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// 15 + 16 asks for the largest window and a gzip wrapper, so data in zlib's own format would be
// rejected.
std::string gunzipFeed(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Unpacks 64 KiB at a time and appends only what `inflate` filled. The loop stops at the end of
  // the stream and on errors too; input that was cut short ends in an error code, so the check
  // after the loop fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Stores a record and returns its id, from which the tests work out the UID to expect in the feed.
std::string post(testing::TestClient& c, const std::string& path, const json& body) {
  auto res = c.Post(path, body.dump(), "application/json");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body)["id"];
}

// Every kind of event the store holds goes out through the feed and comes back with the same
// times and texts, read by libical and by python3-icalendar.
TEST(CalendarFeed, EveryEventKindRoundTripsThroughTwoReaders) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  // More than 600 bytes with the characters that need escaping (comma, semicolon, backslash, line
  // break) and with multi-byte ones, so that folding has many chances to cut in the wrong place.
  std::string long_notes;
  while (long_notes.size() < 600) long_notes += "Grüße 😀, Punkt; Zeile\\Pfad\nnächste Zeile: ";
  long_notes += "Ende.";
  // `event` is the body that gets posted, `seen` what both readers must report for it.
  struct Want {
    json event;
    Seen seen;
  };
  // Two rules show in the expected ends. A timed event without an end lasts one hour, and a
  // whole-day event ends on the day after its last day: 14 July goes out as 15 July, and the
  // birthday on 2 May ends on 3 May.
  std::vector<Want> wants = {
      {{{"title", "Zahnarzt; Müller, Dr. 🦷"},
        {"start", "2027-03-27T09:30:00+01:00"},
        {"end", "2027-03-27T10:15:00+01:00"},
        {"location", "Praxis, 2. OG"}},
       {"Zahnarzt; Müller, Dr. 🦷", "", "Praxis, 2. OG", "2027-03-27T08:30:00Z",
        "2027-03-27T09:15:00Z"}},
      // The day after the spring change, without an end: one hour.
      {{{"title", "Frühschoppen"}, {"start", "2027-03-28T11:00:00+02:00"}},
       {"Frühschoppen", "", "", "2027-03-28T09:00:00Z", "2027-03-28T10:00:00Z"}},
      // The second 02:30 of the autumn change.
      {{{"title", "Nachtwache"},
        {"start", "2027-10-31T02:30:00+01:00"},
        {"end", "2027-10-31T04:00:00+01:00"}},
       {"Nachtwache", "", "", "2027-10-31T01:30:00Z", "2027-10-31T03:00:00Z"}},
      // Given in another offset: the same instant.
      {{{"title", "Telefonat"}, {"start", "2027-07-01T08:00:00Z"}, {"notes", long_notes}},
       {"Telefonat", long_notes, "", "2027-07-01T08:00:00Z", "2027-07-01T09:00:00Z"}},
      {{{"title", "Sommerferien"},
        {"start", "2027-07-01"},
        {"end", "2027-07-14"},
        {"allDay", true}},
       {"Sommerferien", "", "", "2027-07-01", "2027-07-15"}},
      {{{"title", "Geburtstag Oma"}, {"start", "2027-05-02"}, {"allDay", true}},
       {"Geburtstag Oma", "", "", "2027-05-02", "2027-05-03"}},
  };
  std::map<std::string, Seen> expected;
  for (const Want& w : wants) expected[post(c, "/api/events", w.event) + "@orvane"] = w.seen;
  // A reminder has only one time, and the feed turns it into an event of 15 minutes: 19:00 at
  // +01:00 becomes 18:00Z to 18:15Z.
  expected[post(c, "/api/reminders",
                {{"title", "Müll raus"}, {"at", "2027-01-05T19:00:00+01:00"}}) +
           "@orvane"] = Seen{"Müll raus", "", "", "2027-01-05T18:00:00Z", "2027-01-05T18:15:00Z"};
  // This reminder is done and deliberately not added to `expected`, so the size check below fails
  // if the feed carries it.
  post(c, "/api/reminders",
       {{"title", "Erledigt"}, {"at", "2027-01-05T19:00:00+01:00"}, {"done", true}});

  auto res = c.Get("/calendar.ics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/calendar; charset=utf-8");
  const std::string& feed = res->body;
  ASSERT_TRUE(feed.starts_with("BEGIN:VCALENDAR\r\n"));
  EXPECT_NE(feed.find("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"), std::string::npos);
  // Folded at 75 octets, never inside a UTF-8 character.
  std::size_t pos = 0;
  // Looks at the lines as sent, without unfolding them. A last line without CRLF stops the test,
  // because no line end is found for it.
  while (pos < feed.size()) {
    std::size_t end = feed.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(feed.data() + pos, end - pos);
    // The 75 octets do not include the line end.
    EXPECT_LE(line.size(), 75u) << line;
    EXPECT_TRUE(validUtf8(line)) << line;
    pos = end + 2;
  }

  // The feed has two paths, and both must give the same bytes.
  EXPECT_EQ(c.Get("/api/calendar.ics")->body, feed);
  testing::TempDir dir;
  for (auto [name, seen] : {std::pair{"libical", readWithLibical(feed)},
                            std::pair{"python3-icalendar", readWithPython(dir, feed)}}) {
    SCOPED_TRACE(name);
    // The equal size together with the lookup of each expected UID rules out surplus events as
    // well as missing ones.
    ASSERT_EQ(seen.size(), expected.size());
    for (const auto& [uid, want] : expected) {
      SCOPED_TRACE(uid);
      // Checked before `seen[uid]`, which would otherwise add an empty entry for a missing UID.
      ASSERT_EQ(seen.count(uid), 1u);
      const Seen& got = seen[uid];
      EXPECT_EQ(got.summary, want.summary);
      EXPECT_EQ(got.description, want.description);
      EXPECT_EQ(got.location, want.location);
      EXPECT_EQ(got.start, want.start);
      EXPECT_EQ(got.end, want.end);
    }
  }
}

// A renamed event keeps its UID and gets a later LAST-MODIFIED and a larger SEQUENCE.
TEST(CalendarFeed, ChangesKeepTheUidAndRaiseSequenceAndTheTagRevalidates) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  json event = {{"title", "Elternabend"}, {"start", "2027-02-10T19:00:00+01:00"}};
  // With the id in the body, the later post changes this record instead of adding a second one.
  event["id"] = post(c, "/api/events", event);
  auto first = c.Get("/calendar.ics");
  std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  auto again = c.Get("/calendar.ics", {{"If-None-Match", etag}});
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");

  // The compressed form must unpack to the same bytes as the plain one, and the tag sent with it
  // must give a 304 when it comes back.
  auto gz = c.Get("/calendar.ics", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzipFeed(gz->body), first->body);
  EXPECT_EQ(c.Get("/calendar.ics",
                  {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz->get_header_value("ETag")}})
                ->status,
            304);

  // Time stamps have whole seconds: the change comes a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  event["title"] = "Elternabend (Aula)";
  post(c, "/api/events", event);
  // The old tag is sent once more; after the change it must bring a full answer and a new tag.
  auto changed = c.Get("/calendar.ics", {{"If-None-Match", etag}});
  ASSERT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), etag);
  const std::string uid = "UID:" + event["id"].get<std::string>() + "@orvane";
  EXPECT_NE(changed->body.find(uid), std::string::npos);
  EXPECT_NE(changed->body.find("SUMMARY:Elternabend (Aula)"), std::string::npos);
  // Returns the value of the first line with that name, or "" if there is none. `name.size() + 3`
  // skips the CRLF, the name and the colon. For "\r\nSEQUENCE:0\r\n" the value starts at 11 and
  // the next CRLF is at 12, so the length is 12 - 0 - 8 - 3 = 1. Folded values are not joined, so
  // use it for short fields.
  auto field = [](const std::string& feed, const std::string& name) {
    auto at = feed.find("\r\n" + name + ":");
    return at == std::string::npos ? ""
                                   : feed.substr(at + name.size() + 3,
                                                 feed.find("\r\n", at + 2) - at - name.size() - 3);
  };
  EXPECT_EQ(field(first->body, "SEQUENCE"), "0");
  // `std::stol` throws on an empty text, so a feed without the field fails here too.
  EXPECT_GT(std::stol(field(changed->body, "SEQUENCE")), 0);
  // These time stamps have a fixed width, so comparing them as text orders them by time.
  EXPECT_GT(field(changed->body, "LAST-MODIFIED"), field(first->body, "LAST-MODIFIED"));
  EXPECT_EQ(field(changed->body, "CREATED"), field(first->body, "CREATED"));
}

// Imports the same file twice and then sends three unusable uploads. The repeat must add nothing,
// and the unusable ones must leave the data file as it was.
TEST(CalendarImportRoute, ImportsOnceRefusesMalformedFilesAndStoresNothingForThem) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  // Dates relative to today, so the window keeps them.
  std::time_t now = std::time(nullptr);
  // Removes dashes and colons to get iCalendar's short form: "2027-01-05T19:00:00Z" becomes
  // "20270105T190000Z". Each call starts from the same `now`, so equal day counts give equal
  // stamps.
  auto stamp = [&](int days) {
    std::string t = utcText(now + days * 86400);
    t.erase(std::remove(t.begin(), t.end(), '-'), t.end());
    t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
    return t;
  };
  // The weekly rule with COUNT=3 stands for three dates, 3, 10 and 17 days from now, and each
  // becomes an event of its own; hence "3 neu". The VTODO is the one skipped entry. The comma is
  // escaped in the file and must arrive in the notes without its backslash.
  std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Google Inc//Google Calendar 70.9054//EN\r\n"
      "X-WR-CALNAME:Familie\r\n"
      "BEGIN:VEVENT\r\nUID:abc@google.com\r\nDTSTART:" +
      stamp(3) +
      "\r\n"
      "DTEND:" +
      stamp(3) +
      "\r\nSUMMARY:Schwimmen\r\nDESCRIPTION:Handtuch\\, Brille\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=3\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Einkaufen\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  testing::MultipartFormDataItems form = {{"file", ics, "familie.ics", "text/calendar"}};
  auto res = c.Post("/api/calendar/import", form);
  ASSERT_EQ(res->status, 200) << res->body;
  auto summary = json::parse(res->body);
  EXPECT_EQ(summary["message"],
            "3 neu, 0 geändert, 0 entfernt, 1 übersprungen (1 Aufgabe (VTODO))");
  EXPECT_EQ(summary["calendar"], "familie");
  auto again = json::parse(c.Post("/api/calendar/import", form)->body);
  // The same file again: the three events are recognised, so nothing is new or changed, while the
  // VTODO is counted as skipped once more.
  EXPECT_EQ(again["message"], "0 neu, 0 geändert, 0 entfernt, 1 übersprungen (1 Aufgabe (VTODO))");

  auto state = json::parse(c.Get("/api/state")->body);
  ASSERT_EQ(state["events"].size(), 3u);
  for (const auto& e : state["events"]) {
    EXPECT_EQ(e["source"], "ics:familie");
    EXPECT_EQ(e["aiManaged"], false);
    EXPECT_EQ(e["notes"], "Handtuch, Brille");
  }
  std::vector<std::string> logged;
  for (const auto& a : state["activity"]) {
    if (a["kind"] == "calendar") logged.push_back(a["message"]);
  }
  // The activity list has the newest entry first, so the second import stands before the first.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Kalender „Familie“ importiert: 0 neu, 0 geändert, 0 entfernt, 1 "
                        "übersprungen (1 Aufgabe (VTODO))",
                        "Kalender „Familie“ importiert: 3 neu, 0 geändert, 0 entfernt, 1 "
                        "übersprungen (1 Aufgabe (VTODO))"}));

  const std::string before = readAll(server.dataFile());
  struct Bad {
    const char* name;
    testing::MultipartFormDataItems form;
    int status;
  };
  // Contents that cannot be read as a complete calendar give 422, while a form without a field
  // called "file" gives 400. Half of the file ends before its END:VCALENDAR.
  const Bad bad[] = {
      {"no calendar", {{"file", "Liebe Familie,\nbis bald", "brief.ics", ""}}, 422},
      {"cut off", {{"file", ics.substr(0, ics.size() / 2), "halb.ics", ""}}, 422},
      {"no file", {{"other", "x", "", ""}}, 400},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = c.Post("/api/calendar/import", b.form);
    EXPECT_EQ(r->status, b.status);
    EXPECT_TRUE(r->get_header_value("Content-Type").starts_with("text/plain")) << r->body;
  }
  // Compared as bytes, so even a new log entry for a refused file would show.
  EXPECT_EQ(readAll(server.dataFile()), before);
}

// A loopback calendar server whose answer the test switches.
class FeedServer {
 public:
  // `First` and `Second` are two versions of one calendar, `Fail` answers 500, and `Huge` sends
  // more than 50 MiB.
  enum class Mode { First, Second, Fail, Huge };

  // "/moved" redirects to "/feed.ics" with a path but no host, so a subscription to "/moved" gets
  // its calendar only if the fetching side follows redirects and keeps the host.
  FeedServer() {
    std::vector<http::Route> routes;
    routes.push_back({http::Method::Get, "/moved", [](const http::Request&) {
                        http::Response r;
                        r.status = 302;
                        r.headers.emplace_back("Location", "/feed.ics");
                        return r;
                      }});
    routes.push_back(
        {http::Method::Get, "/feed.ics", [this](const http::Request& req) { return answer(req); }});
    // The "/feed.ics" route holds `this`, so the object must stay where it is for as long as the
    // server runs.
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, std::move(routes),
                                             std::vector<http::StaticFile>{});
    // Port 0 lets the system pick a free port. `url` asks for that port, so binding has to succeed
    // before an address is handed out.
    EXPECT_TRUE(server_->Bind("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // `Stop` lets `Serve` return so that the join can finish. Destroying a thread that was not
  // joined would end the whole program.
  ~FeedServer() {
    server_->Stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  // Called from the test while the server is answering on other threads, which is why the mode is
  // atomic.
  void set(Mode m) { mode_ = m; }
  // Counts the 304 answers, thus the requests that came with the current version's tag.
  int conditionalHits() const { return conditional_hits_; }

 private:
  // Rounds down to midnight UTC before adding the days and nine hours, so each fetch on the same
  // day gives the same times. With the current second in them, untouched events would differ
  // between fetches.
  static std::string when(int days) {
    std::time_t t = std::time(nullptr) / 86400 * 86400 + days * 86400 + 9 * 3600;
    char buf[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
  }
  static std::string event(const std::string& uid, const std::string& title, int days) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + when(days) + "\r\nSUMMARY:" + title +
           "\r\nEND:VEVENT\r\n";
  }
  static std::string calendar(const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Abfall//DE\r\n" + events +
           "END:VCALENDAR\r\n";
  }

  http::Response answer(const http::Request& req) {
    http::Response r;
    r.content_type = "text/calendar; charset=utf-8";
    switch (mode_.load()) {
      case Mode::First:
      case Mode::Second: {
        bool first = mode_ == Mode::First;
        std::string tag = first ? "\"v1\"" : "\"v2\"";
        r.headers.emplace_back("ETag", tag);
        // Only the tag of the version now being served leads to a 304; the tag of the other
        // version gets the full calendar.
        if (req.header("If-None-Match") == tag) {
          ++conditional_hits_;
          r.status = 304;
          return r;
        }
        // From the first version to the second, "a" gets a new title, "b" disappears and "c" is
        // added. The test expects exactly this as one changed, one removed and one new event.
        r.body = first ? calendar(event("a", "Restmüll", 5) + event("b", "Papier", 6))
                       : calendar(event("a", "Restmüll (verschoben)", 5) + event("c", "Bio", 8));
        return r;
      }
      case Mode::Fail:
        return http::Response::Text(500, "kaputt");
      case Mode::Huge:
        // 50 MiB of spaces, far above the 16 MiB limit that the test looks for in the message. No
        // tag is set, so this answer cannot turn into a 304.
        r.body = calendar(std::string(50 * 1024 * 1024, ' ') + "\r\n");
        return r;
    }
    return r;
  }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::atomic<Mode> mode_{Mode::First};
  std::atomic<int> conditional_hits_{0};
};

// Asks for the status up to 300 times with 50 ms in between, so about 15 seconds plus the
// requests, and returns the first one that satisfies `done`. On timeout it records a failure and
// returns the last status, so the caller goes on. It reads only the first subscription, which is
// enough for a server set up with one.
json waitForSubscription(testing::TestClient& c, const std::function<bool(const json&)>& done) {
  json last;
  for (int i = 0; i < 300; ++i) {
    last = json::parse(c.Get("/api/calendar/subscriptions")->body)["subscriptions"][0];
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "subscription never reached the expected state: " << last.dump();
  return last;
}

// Titles of the subscribed events only, sorted so that the order in the state does not matter.
std::vector<std::string> titles(testing::TestClient& c) {
  std::vector<std::string> out;
  json state = json::parse(c.Get("/api/state")->body);
  for (const auto& e : state["events"]) {
    if (e["source"] == "ics:abfall") out.push_back(e["title"]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CalendarSubscriptions,
     RefreshesConditionallyKeepsTheLastImportOnFailureAndRefusesHugeAnswers) {
  // Declared before the server that fetches from it: its port is needed for the setting below, and
  // it is destroyed after that server.
  FeedServer feed;
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"},
                           {"ORVANE_ICS_SUBSCRIPTIONS", "Abfall=" + feed.url("/moved")},
                           {"ORVANE_ICS_REFRESH", "300ms"}});
  auto c = server.client();
  auto first = waitForSubscription(c, [](const json& s) { return s["ok"] == true; });
  EXPECT_EQ(first["name"], "Abfall");
  EXPECT_EQ(titles(c), (std::vector<std::string>{"Papier", "Restmüll"}));

  // Unchanged: the tag of the last answer comes back and the server answers 304.
  waitForSubscription(c, [](const json& s) { return s["result"] == "unverändert"; });
  // Shows that "unverändert" came from a 304 and not from comparing a full download.
  EXPECT_GT(feed.conditionalHits(), 0);

  feed.set(FeedServer::Mode::Fail);
  auto failed = waitForSubscription(c, [](const json& s) { return s["ok"] == false; });
  EXPECT_NE(failed["result"].get<std::string>().find("500"), std::string::npos);
  std::string since = failed["lastRefresh"];
  // A new refresh time after the first failure proves that the server keeps trying.
  waitForSubscription(c, [&](const json& s) { return s["lastRefresh"] != since; });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few more failed refreshes
  // The failed refreshes must not remove what the last good one imported.
  EXPECT_EQ(titles(c), (std::vector<std::string>{"Papier", "Restmüll"}));
  int logged = 0;
  json state = json::parse(c.Get("/api/state")->body);
  for (const auto& a : state["activity"]) {
    // The comparison yields true or false, which adds 1 or 0.
    logged += a["message"].get<std::string>().starts_with("Kalenderabo „Abfall“ konnte nicht");
  }
  // Several refreshes have failed by now, but a run of failures may be logged only once.
  EXPECT_EQ(logged, 1);

  feed.set(FeedServer::Mode::Second);
  // `ok` has been false since the failures, so true can only come from a fetch after the switch.
  auto updated = waitForSubscription(c, [](const json& s) { return s["ok"] == true; });
  EXPECT_EQ(updated["result"], "1 neu, 1 geändert, 1 entfernt, 0 übersprungen");
  EXPECT_EQ(titles(c), (std::vector<std::string>{"Bio", "Restmüll (verschoben)"}));

  feed.set(FeedServer::Mode::Huge);
  // Here it is the other way round: `ok` was true, so false must come from the oversized answer.
  auto huge = waitForSubscription(c, [](const json& s) { return s["ok"] == false; });
  EXPECT_NE(huge["result"].get<std::string>().find("größer als 16 MiB"), std::string::npos);
  // An answer that is refused for its size leaves the second version's events in place, just as
  // the failures did with the first.
  EXPECT_EQ(titles(c), (std::vector<std::string>{"Bio", "Restmüll (verschoben)"}));
}

}  // namespace
}  // namespace orvane
