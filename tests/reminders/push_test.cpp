// The push messages in both forms, and the outbox: held until the firing is saved, delivered
// from the file after a crash, retried after a failure. The receiver is the fake Ollama server
// in its webhook role, over real HTTP on loopback.
#include "reminders/push.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "fake-ollama/fake_ollama.h"
#include "store/store.h"
#include "support/temp_dir.h"

// Designated initializers leave the other members to their defaults; GCC 12 warns about each.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane {
namespace {

using namespace std::chrono_literals;

std::string headerOf(const PushRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(PushMessages, NtfyAndJsonForms) {
  PushMessage m{.key = "rem_1@2026-03-10T08:00:00+01:00",
                .id = "rem_1",
                .title = "Zahnarzt",
                .at = "2026-03-10T08:00:00+01:00",
                .notes = "Praxis"};
  PushRequest ntfy = buildPushRequest(PushFormat::Ntfy, m);
  // The notes follow on a second line; when they are empty, as further down, the line break goes
  // too.
  EXPECT_EQ(ntfy.body, "Fällig: 10.03.2026 08:00\nPraxis");
  EXPECT_EQ(headerOf(ntfy, "Title"), "Erinnerung: Zahnarzt");
  EXPECT_EQ(headerOf(ntfy, "Priority"), "high");
  EXPECT_EQ(headerOf(ntfy, "Tags"), "alarm_clock");
  EXPECT_EQ(headerOf(ntfy, "Idempotency-Key"), m.key);
  EXPECT_EQ(headerOf(ntfy, "Content-Type"), "text/plain; charset=utf-8");

  m.late = true;
  m.notes = "";
  m.title = "Müll\r\nraus";  // a line break must not end the header
  ntfy = buildPushRequest(PushFormat::Ntfy, m);
  EXPECT_EQ(ntfy.body, "Verspätet, fällig war 10.03.2026 08:00");
  // The umlaut cannot go into a header as plain text, so the title becomes an RFC 2047 encoded
  // word. The ASCII title above was sent unchanged.
  EXPECT_EQ(headerOf(ntfy, "Title"), "=?UTF-8?B?RXJpbm5lcnVuZzogTcO8bGwgIHJhdXM=?=");
  EXPECT_EQ(headerOf(ntfy, "Priority"), "default");
  EXPECT_EQ(headerOf(ntfy, "Tags"), "alarm_clock,hourglass");

  PushRequest hook = buildPushRequest(PushFormat::Json, m);
  // In JSON the line break is harmless because it is escaped, so the title keeps it. The key is
  // not part of the body and travels only in the Idempotency-Key header.
  EXPECT_EQ(hook.body,
            R"({"title":"Müll\r\nraus","at":"2026-03-10T08:00:00+01:00","notes":"","id":"rem_1",)"
            R"("late":true})");
  EXPECT_EQ(headerOf(hook, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(hook, "Idempotency-Key"), m.key);
}

TEST(PushMessages, FormatNames) {
  // An empty setting means ntfy. Otherwise case and surrounding blanks are ignored, and an unknown
  // name is an error instead of falling back to the default.
  EXPECT_EQ(parsePushFormat(""), PushFormat::Ntfy);
  EXPECT_EQ(parsePushFormat(" NTFY "), PushFormat::Ntfy);
  EXPECT_EQ(parsePushFormat("Json"), PushFormat::Json);
  ASSERT_FALSE(parsePushFormat("gotify"));
  EXPECT_EQ(parsePushFormat("gotify").error().message,
            "unbekanntes Push-Format \"gotify\" (ntfy oder json)");
}

class Outbox : public ::testing::Test {
 protected:
  // Done here and not in a constructor because the ASSERT macros need a function returning void; a
  // fatal failure also skips the test body.
  void SetUp() override {
    auto opened = Store::Open(dir_.file("store.json"));
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    fake::FakeOptions options;
    options.webhook = true;
    auto started = fake::FakeOllama::Start(options);
    ASSERT_TRUE(started);
    receiver_ = std::move(*started);
  }

  // Each call opens the same outbox file, so a second notifier finds what the first left behind.
  // The short first retry keeps the failure test quick.
  std::unique_ptr<PushNotifier> notifier() {
    PushSettings s;
    s.url = receiver_->url() + "/familie";
    s.format = PushFormat::Json;
    s.outbox_path = dir_.file("notify-outbox.json");
    s.first_retry = 50ms;
    auto n = PushNotifier::Open(s, *store_, Clock::System());
    EXPECT_TRUE(n) << n.error().message;
    return n ? std::move(*n) : nullptr;
  }

  // Waits until the receiver has `count` deliveries (bounded).
  std::vector<fake::Received> posts(std::size_t count) {
    // Gives up after 500 * 10 ms = 5 seconds and returns whatever has arrived, so callers still
    // have to check the size.
    for (int i = 0; i < 500 && receiver_->Requests("/familie").size() < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return receiver_->Requests("/familie");
  }

  // The key is built from the id and a fixed time, so two messages with the same id count as the
  // same firing.
  static PushMessage message(const std::string& id) {
    return PushMessage{.key = id + "@2026-03-10T08:00:00Z",
                       .id = id,
                       .title = "T " + id,
                       .at = "2026-03-10T08:00:00Z",
                       .stagedAt = Store::Now()};
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<fake::FakeOllama> receiver_;
};

TEST_F(Outbox, HeldUntilReleasedAndDeliveredFromTheFileAfterACrash) {
  {
    auto n = notifier();
    n->Start();
    ASSERT_TRUE(n->Stage({message("a"), message("b"), message("a")}));
    EXPECT_EQ(n->pending(), 2u);  // the repeated key is not staged twice
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(receiver_->Requests("/familie").empty());  // held: the firing is not saved yet

    // The first list frees messages for sending, the second drops them: "a" is delivered, "b"
    // leaves the outbox unsent.
    n->Release({"a@2026-03-10T08:00:00Z"}, {"b@2026-03-10T08:00:00Z"});
    auto got = posts(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Idempotency-Key"), "a@2026-03-10T08:00:00Z");
    // The receiver records a request before the notifier has handled the answer, so the entry may
    // stay pending for a moment after the post is seen.
    for (int i = 0; i < 100 && n->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(n->pending(), 0u);

    // Staged, and then the process ends before the firing was saved or anything was sent.
    n->Stop();
    // Stop has ended delivery, so this message reaches only the outbox file, as it would in a
    // crash.
    ASSERT_TRUE(n->Stage({message("c")}));
  }
  auto again = notifier();
  // Counted before Start, so the entry was read while opening the file. No Release follows: what
  // is found there is sent without one.
  EXPECT_EQ(again->pending(), 1u);
  again->Start();
  auto got = posts(2);
  ASSERT_EQ(got.size(), 2u);
  // Also shows that "a" was not sent again and "b" never went out.
  EXPECT_EQ(got[1].header("Idempotency-Key"), "c@2026-03-10T08:00:00Z");
}

TEST_F(Outbox, AFailedDeliveryIsRetriedAndReportedOnce) {
  // The queued answers are used up in order, so attempts one and two fail and the third gets the
  // normal reply.
  receiver_->Queue(fake::Endpoint::Other, fake::Answer::Raw(503, "busy"));
  receiver_->Queue(fake::Endpoint::Other, fake::Answer::Raw(500, "still"));
  auto n = notifier();
  n->Start();
  ASSERT_TRUE(n->Stage({message("a")}));
  n->Release({"a@2026-03-10T08:00:00Z"}, {});
  ASSERT_EQ(posts(3).size(), 3u);
  for (int i = 0; i < 100 && n->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n->pending(), 0u);
  EXPECT_EQ(json::parse(readFile(dir_.file("notify-outbox.json")).value()).value(),
            json::Value::array());
  State s = *store_->Snapshot();
  // Two attempts failed but there is one entry, and it carries the first error, 503, not the later
  // 500.
  ASSERT_EQ(s.Activity.size(), 1u);
  EXPECT_EQ(s.Activity[0].Kind, "warning");
  EXPECT_EQ(s.Activity[0].Message,
            "Push-Benachrichtigung für „T a“ fehlgeschlagen: HTTP 503: busy; neuer Versuch folgt");
}

TEST_F(Outbox, ABrokenOutboxFileIsAnError) {
  // Opening must fail on an unreadable outbox; starting with an empty one would silently lose the
  // messages in it.
  ASSERT_TRUE(writeFileDurably(dir_.file("notify-outbox.json"), "{kaputt"));
  PushSettings s;
  s.url = receiver_->url() + "/familie";
  s.outbox_path = dir_.file("notify-outbox.json");
  EXPECT_FALSE(PushNotifier::Open(s, *store_, Clock::System()));
  // The path now names a file that does not exist, which leaves the address without a scheme as
  // the only cause of the error.
  s.url = "ntfy.example/familie";
  s.outbox_path = dir_.file("none.json");
  auto bad = PushNotifier::Open(s, *store_, Clock::System());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("ORVANE_NOTIFY_URL: ", 0), 0u) << bad.error().message;
}

}  // namespace
}  // namespace orvane
