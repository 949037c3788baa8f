// Concurrent writers through the real binary: what the server acknowledged is on disk, also
// after a kill -9 in the middle of the load, and a save the disk refuses leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/read_only_dir.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::ServerProcess;

std::set<std::string> taskIDs(const json& state) {
  std::set<std::string> ids;
  for (const auto& t : state["tasks"]) ids.insert(t["id"].get<std::string>());
  return ids;
}

std::set<std::string> taskTitles(const json& state) {
  std::set<std::string> titles;
  for (const auto& t : state["tasks"]) titles.insert(t["title"].get<std::string>());
  return titles;
}

// Writers that post tasks until told to stop (or until their own bound), recording the ids the
// server acknowledged and the titles it refused. With Retry::Unanswered a request that got no
// answer at all (a connection lost on a loaded machine) is sent once more.
enum class Retry { Never, Unanswered };

class Writers {
 public:
  Writers(int port, int count, int max_posts_each, Retry retry = Retry::Never) {
    for (int w = 0; w < count; ++w) {
      threads_.emplace_back([this, port, w, max_posts_each, retry] {
        testing::TestClient c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        for (int i = 0; i < max_posts_each && !stop_; ++i) {
          std::string title = "w" + std::to_string(w) + "-" + std::to_string(i);
          std::string body = json{{"title", title}}.dump();
          auto res = c.Post("/api/tasks", body, "application/json");
          if (!res && retry == Retry::Unanswered) {
            res = c.Post("/api/tasks", body, "application/json");
          }
          std::lock_guard lock(mu_);
          if (!res) {
            ++unanswered_;
          } else if (res->status == 200) {
            acknowledged_.insert(json::parse(res->body)["id"].get<std::string>());
          } else {
            refused_.push_back({res->status, title, res->body});
          }
        }
      });
    }
  }
  ~Writers() { join(); }

  void stop() { stop_ = true; }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  struct Refusal {
    int status;
    std::string title, body;
  };
  std::mutex mu_;
  std::set<std::string> acknowledged_;
  std::vector<Refusal> refused_;
  int unanswered_ = 0;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(GroupCommit, EveryAcknowledgedTaskIsInTheFileAlsoAfterAKillDuringTheLoad) {
  for (bool kill_during_load : {false, true}) {
    SCOPED_TRACE(kill_during_load ? "kill -9 during the load" : "load runs out");
    ServerProcess server(testing::Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
    Writers writers(server.port(), 32, 400);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (kill_during_load) {
      server.kill();  // SIGKILL while the writers are still posting
    } else {
      writers.stop();
    }
    writers.join();
    auto file = readFile(server.dataFile());
    ASSERT_TRUE(file.has_value());
    std::set<std::string> on_disk = taskIDs(json::parse(*file));
    ASSERT_GT(writers.acknowledged_.size(), 32u) << "the load made too little progress";
    size_t missing = 0;
    for (const auto& id : writers.acknowledged_) missing += on_disk.count(id) == 0;
    EXPECT_EQ(missing, 0u) << "of " << writers.acknowledged_.size() << " acknowledged";
    if (!kill_during_load) {
      EXPECT_TRUE(writers.refused_.empty());
      EXPECT_EQ(writers.unanswered_, 0);
      EXPECT_EQ(on_disk.size(), writers.acknowledged_.size());
    }
  }
}

TEST(GroupCommit, RefusedSaveAnswersEveryWaitingWriterAndLeavesNoTrace) {
  ServerProcess server(testing::Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  testing::TestClient c = server.client();
  ASSERT_EQ(c.Post("/api/tasks", R"({"title":"vorher"})", "application/json")->status, 200);
  std::string before = readFile(server.dataFile()).value();
  {
    testing::ReadOnlyDir read_only(server.file("data"));
    if (!read_only.ok()) GTEST_SKIP() << "cannot make the data directory read-only here";
    Writers writers(server.port(), 16, 5, Retry::Unanswered);
    writers.join();
    EXPECT_TRUE(writers.acknowledged_.empty());
    EXPECT_EQ(writers.unanswered_, 0);
    EXPECT_EQ(writers.refused_.size(), 16u * 5u);
    for (const auto& r : writers.refused_) EXPECT_EQ(r.status, 500) << r.title << ": " << r.body;
    // While the disk refuses, memory shows none of the refused tasks.
    auto state = c.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(taskTitles(json::parse(state->body)), std::set<std::string>{"vorher"});
  }
  EXPECT_EQ(readFile(server.dataFile()).value(), before);
  // The server goes on serving, and the next save holds only what was acknowledged.
  ASSERT_EQ(c.Post("/api/tasks", R"({"title":"nachher"})", "application/json")->status, 200);
  EXPECT_EQ(taskTitles(json::parse(readFile(server.dataFile()).value())),
            (std::set<std::string>{"vorher", "nachher"}));
  EXPECT_EQ(taskTitles(json::parse(c.Get("/api/state")->body)),
            (std::set<std::string>{"vorher", "nachher"}));
  EXPECT_EQ(c.Get("/api/health")->status, 200);
}

}  // namespace
}  // namespace orvane
