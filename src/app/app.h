// The application record: owns every long-lived component, built once at start-up in the
// order the start-up sequence gives and never replaced. Handlers, tools and background jobs
// reach the components through it.
//
// Thread-safety: all fields are written during start-up only and read-only afterwards; each
// component guards its own state (the store its read-write lock, ...). commandMu serialises
// the chat command; the job guards scoutMu and kanbanMu admit one scout and one kanban run at a
// time and drop a trigger that finds its run busy.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "core/background.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timeutil.h"
#include "text/agent_memory.h"
#include "voice/pipeline.h"
#include "voice/status_cache.h"

namespace orvane {

// The components are only named here, so that a handler pays for the headers of the components
// it uses and no more.
class Store;
class toolRegistry;
class PeriodicLoop;
class PushNotifier;
class ReminderScheduler;
struct AutomationDeps;
struct AutomationTraceLists;
struct KanbanDeps;
struct ScoutDeps;
namespace llm {
class Client;
}
namespace rag {
class Index;
class DocumentPipeline;
}  // namespace rag
namespace tracing {
class Logger;
}
namespace backup {
class BackupService;
}
namespace http {
class HttpClient;
}
namespace calendar {
class Subscriptions;
}

struct App {
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppConfig config;

  std::unique_ptr<Store> db;
  std::unique_ptr<llm::Client> ai;
  std::unique_ptr<rag::Index> rag;
  std::unique_ptr<rag::DocumentPipeline> documents;  // upload, index and search of documents
  voice::Pipeline voice;
  // The voice status of the state and health answers, looked up at most every few seconds.
  voice::StatusCache voiceStatus{voice};
  std::string wakeWord;
  Zone timezone = nullptr;
  std::string timezoneName;
  contextConfig context;
  const Clock* clock = &Clock::System();

  // Admit one task-scout run and one kanban planner run at a time; a busy trigger is dropped.
  ExclusiveJob scoutMu;
  ExclusiveJob kanbanMu;
  std::timed_mutex commandMu;  // timed: a waiting command gives up before its answer is due

  // The agent's two memory slots: the entity changed last (`recent`, guarded by recentMu) and
  // the pending choice (`pending`, guarded by pendingMu); each slot has its own mutex inside.
  AgentMemory memory{*clock};

  std::unique_ptr<toolRegistry> tools;
  // Backup archives, dated snapshots and restores of the state and index files.
  std::unique_ptr<backup::BackupService> backups;

  // Never null after start-up: a disabled logger stands in when the trace cannot be opened.
  std::unique_ptr<tracing::Logger> debug;
  // The kept encodings of the lists the home-automation runs write into the trace.
  std::unique_ptr<AutomationTraceLists> automationTrace;

  // One finished answer of GET "/api/state" or "/api/health": the bytes, their strong entity
  // tag, and the gzip form, made on the first request that accepts it (call_once) and then
  // shared by every later one. Immutable apart from that one gzip slot.
  struct CachedAnswer {
    std::uint64_t version = 0;  // store version of the state part (0 for health)
    std::string system;         // the system block the answer was made with
    std::shared_ptr<const std::string> body;
    std::string etag;  // quoted, strong
    std::once_flag gzip_once;
    std::shared_ptr<const std::string> gzip;  // null when compression failed
    std::atomic<bool> gzip_tried{false};      // set once the compression has run
  };

  // The last encoded state for GET "/api/state", reused while the store version is unchanged,
  // and the last complete answers of the two polled routes, reused while their content is.
  struct EncodedState {
    std::mutex mu;
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> json;      // guarded by mu
    std::shared_ptr<CachedAnswer> state_answer;   // guarded by mu
    std::shared_ptr<CachedAnswer> health_answer;  // guarded by mu
    std::shared_ptr<CachedAnswer> calendar_feed;  // guarded by mu: GET "/calendar.ics"
    std::mutex build_mu;  // held while a new state answer is built, so it is built once
  } encodedState;

  // The subscribed calendars (ORVANE_ICS_SUBSCRIPTIONS) and the client that fetches them; never
  // null after start-up (empty without subscriptions).
  std::unique_ptr<http::HttpClient> calendarClient;
  std::unique_ptr<calendar::Subscriptions> calendars;

  // The background loops; they run for the life of the process.
  std::vector<std::unique_ptr<PeriodicLoop>> loops;

  // Due reminders: the scheduler that fires them, and the push of fired ones to the
  // household's notification server (null when ORVANE_NOTIFY_URL is empty). Declared after
  // db, so they stop before the store goes.
  std::unique_ptr<PushNotifier> push;
  std::unique_ptr<ReminderScheduler> reminders;

  AutomationDeps automationDeps();
  KanbanDeps kanbanDeps();
  // The scout's follow-up planner run goes through startKanbanAI.
  ScoutDeps scoutDeps();

  // One home-automation run in the background (the start-up run; entity changes run the rules
  // inside their own store change); keeps the trace id of ctx, not its deadline.
  void startAutomation(const Context& ctx, const std::string& reason);
  // A kanban planner run or a task-scout run on a detached thread, started after a chat command,
  // an upload or a scout run that filed tasks. ctx should come from traceBackground: the run
  // keeps its trace id, never its deadline. Return at once; a busy run drops the trigger.
  void startKanbanAI(const Context& ctx, std::string reason);
  void startScout(const Context& ctx, std::string reason);
  // Embeds texts through the LLM client, as the vector index stores them (single precision).
  Result<std::vector<std::vector<float>>> embed(const Context& ctx,
                                                const std::vector<std::string>& texts);

  // The log writers of the application (one Update each, failures ignored).
  void activity(const std::string& kind, const std::string& message);
};

}  // namespace orvane
