// Shared set-up for the kanban planner and task scout tests: a real store file, the Berlin zone,
// a fixed clock, the real tool registry, an enabled trace and the fake Ollama server over real
// HTTP on loopback, reached through the real LLM client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/kanban_planner.h"
#include "automation/task_scout.h"
#include "fake-ollama/fake_ollama.h"
#include "rules_fixture.h"
#include "support/trace_log.h"
#include "tools/registry.h"

namespace orvane::testing {

using fake::Answer;
using fake::Endpoint;

class PlannerTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    fake::FakeOptions options;
    options.models = {"qwen3:8b", "nomic-embed-text:latest"};
    auto server = fake::FakeOllama::Start(options);
    ASSERT_TRUE(server.has_value());
    fake_ = std::move(*server);
    useServer(fake_->url());
    log_ = openLogger(dir_.file("debug"));
    tools_ = newToolRegistry(ToolDeps{*store_, zone_, clock_});
  }

  void TearDown() override {
    if (fake_) fake_->Stop();
  }

  // Points the client at a URL (a closed port stands for a server that is down).
  void useServer(const std::string& url) {
    ai_ = llm::Client::New(url, "auto", "auto");
    ai_->ConfigureGeneration(llm::GenerationOptions{16384, 1200, 0.15},
                             llm::GenerationOptions{8192, 700, 0});
    ai_->ResolveModels(Context::Background());
  }
  void serverDown() {
    fake_->Stop();
    useServer(fake_->url());
  }

  KanbanDeps kanban() { return KanbanDeps{deps(log_.get()), *ai_, kanbanMu_}; }
  ScoutDeps scout() {
    return ScoutDeps{deps(log_.get()), *ai_, *tools_, scoutMu_,
                     [this](const Context& ctx, const std::string& reason) {
                       std::lock_guard lock(started_mu_);
                       kanbanStarts_.push_back(reason + "|" + ctx.TraceID());
                     }};
  }

  std::vector<json::Value> chatBodies() const {
    std::vector<json::Value> out;
    for (const auto& r : fake_->Requests("/api/chat")) out.push_back(r.json);
    return out;
  }

  // Waits (bounded) until the fake has a chat request: a run started on another thread is then
  // inside its model request. False when none came within ten seconds.
  bool waitForChatRequest() const {
    for (int i = 0; i < 2000 && fake_->Requests("/api/chat").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !fake_->Requests("/api/chat").empty();
  }

  // The trace events of one component and stage, oldest first.
  std::vector<json::Value> events(std::string_view component, std::string_view stage) const {
    std::vector<json::Value> out;
    for (auto& e : parsedEvents(*log_)) {
      if (e["component"] == component && e["stage"] == stage) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<fake::FakeOllama> fake_;
  std::unique_ptr<llm::Client> ai_;
  std::unique_ptr<tracing::Logger> log_;
  std::unique_ptr<toolRegistry> tools_;
  ExclusiveJob kanbanMu_;
  ExclusiveJob scoutMu_;
  std::mutex started_mu_;
  std::vector<std::string> kanbanStarts_;  // "reason|trace id" per planner run started
};

}  // namespace orvane::testing
