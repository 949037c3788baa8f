#include "app/startup.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/routes.h"
#include "automation/home_automation.h"
#include "automation/kanban_planner.h"
#include "automation/loop.h"
#include "automation/task_scout.h"
#include "backup/backup_service.h"
#include "calendar/subscriptions.h"
#include "core/background.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/service_notify.h"
#include "core/strings.h"
#include "http/client.h"
#include "http/http.h"
#include "http/request_guard.h"
#include "llm/client.h"
#include "rag/index.h"
#include "rag/ingest.h"
#include "reminders/push.h"
#include "reminders/scheduler.h"
#include "store/store.h"
#include "tools/registry.h"
#include "trace/http_trace.h"
#include "trace/logger.h"
#include "ui/embedded.h"

namespace orvane {

namespace {

std::vector<http::StaticFile> embeddedStatic() {
  std::vector<http::StaticFile> files;
  for (const auto& f : ui::staticFiles()) files.push_back(http::StaticFile{f.name, f.data});
  return files;
}

// The dashboard's address for the log: the loopback URL for an all-interfaces address,
// otherwise the configured host.
std::string dashboardURL(const std::string& addr) {
  if (!addr.empty() && addr.front() == ':') return "http://127.0.0.1" + addr;
  return "http://" + addr;
}

// The reminder scheduler, woken by every change to the reminder list, and the push of fired
// reminders when ORVANE_NOTIFY_URL names a receiver. The outbox lies beside the state file.
void startReminders(App& app) {
  const AppConfig& cfg = app.config;
  if (!cfg.notify_url.empty()) {
    auto format = parsePushFormat(cfg.notify_format);
    if (!format) {
      logf("ORVANE_NOTIFY_FORMAT: {}; Push-Benachrichtigungen aus", format.error().message);
    } else {
      PushSettings settings;
      settings.url = cfg.notify_url;
      settings.format = *format;
      settings.outbox_path =
          (std::filesystem::path(cfg.data_path).parent_path() / "notify-outbox.json").string();
      auto notifier = PushNotifier::Open(std::move(settings), *app.db, *app.clock);
      if (!notifier) {
        logf("Push-Benachrichtigungen aus: {}", notifier.error().message);
      } else {
        app.push = std::move(*notifier);
        app.push->Start();
        // The origin only: a webhook's path is its secret.
        logf("Push-Benachrichtigungen aktiv: {} an {}",
             *format == PushFormat::Json ? "json" : "ntfy",
             http::HttpTarget::Parse(cfg.notify_url)->origin);
      }
    }
  }
  app.reminders =
      std::make_unique<ReminderScheduler>(*app.db, *app.clock, app.debug.get(), app.push.get());
  ReminderScheduler* scheduler = app.reminders.get();
  app.db->AddPublishListener([scheduler](const StateChange& change) {
    if (change.lists & static_cast<std::uint32_t>(StateList::reminders)) scheduler->Wake();
  });
  scheduler->Start();
}

}  // namespace

void runServer() {
  std::signal(SIGPIPE, SIG_IGN);
  tuneAllocator();
  auto app = std::make_unique<App>();

  // 1. Environment.
  app->config = readAppConfig();
  const AppConfig& cfg = app->config;

  // 2. Household time zone.
  auto zone = loadZone(cfg.timezone);
  if (!zone) {
    logf("Ungültige Zeitzone {}, verwende Europe/Berlin: {}", quote(cfg.timezone),
         zone.error().message);
    zone = loadZone("Europe/Berlin");
    app->timezoneName = "Europe/Berlin";
  } else {
    app->timezoneName = cfg.timezone.empty() ? "UTC" : cfg.timezone;
  }
  app->timezone = zone.value_or(nullptr);

  // 3. Generation settings.
  app->context = cfg.context;

  // 4. The debug trace.
  auto logger = tracing::Logger::New(cfg.debug);
  if (!logger) {
    logf("Debug-Trace konnte nicht initialisiert werden: {}", logger.error().message);
    logger = tracing::Logger::New(tracing::Config{});
  }
  app->debug = std::move(*logger);

  // 5. The state file (after completing a restore that an interruption cut short, so that the
  // state and index files are always a pair).
  const backup::DataPaths data_paths{cfg.data_path, cfg.rag_path};
  if (auto recovered = backup::recoverInterruptedRestore(data_paths); !recovered) {
    logFatal("Wiederherstellung konnte nicht abgeschlossen werden: " + recovered.error().message);
  } else if (*recovered) {
    logf("Unterbrochene Wiederherstellung abgeschlossen: {} und {}", cfg.data_path, cfg.rag_path);
  }
  auto store = Store::Open(cfg.data_path);
  if (!store) logFatal(store.error().message);
  app->db = std::move(*store);
  // Every change runs the home rules whose inputs it touched, in the same save.
  app->db->SetDerivation(homeRulesHook(app->automationDeps()));

  // 6. The vector index.
  auto index = rag::Index::New(cfg.rag_path);
  if (!index) logFatal(index.error().message);
  app->rag = std::move(*index);

  // 7. The LLM client, with its exchanges forwarded to the trace.
  app->ai = llm::Client::New(cfg.ollama_url, cfg.ollama_model, cfg.embed_model);
  app->ai->ConfigureGeneration(chatOptions(app->context), plannerOptions(app->context));
  tracing::Logger* log = app->debug.get();
  app->ai->SetTraceHook([log](const Context& ctx, std::string_view stage,
                              std::string_view direction, const std::optional<json::Value>& data,
                              std::string_view error, std::chrono::nanoseconds elapsed) {
    log->Record(ctx, "ollama", stage, tracing::directionFromName(direction),
                error.empty() ? tracing::Level::Info : tracing::Level::Error, data, error, elapsed);
  });

  // 8. Find the models once, within 4 seconds.
  {
    Context startup = tracing::WithTrace(Context::Background(), tracing::NewTraceID("startup"))
                          .WithTimeout(std::chrono::seconds(4));
    llm::Status status = app->ai->ResolveModels(startup);
    if (status.Reachable) {
      logf("Ollama erkannt: chat={} embed={} fallback={} installed={}", quote(status.Model),
           quote(status.EmbeddingModel), status.Fallback, listText(status.Installed));
    } else {
      logf("Ollama noch nicht erreichbar; Home-Core startet im degradierten Modus: {}",
           status.LastError);
    }
  }

  // 9. The rest of the application record.
  app->wakeWord = cfg.wake_word;
  app->voice = voice::Pipeline{cfg.ffmpeg_bin,     cfg.whisper_bin, cfg.whisper_model,
                               cfg.voice_language, cfg.piper_bin,   cfg.piper_model};

  App* a = app.get();
  auto embed = [a](const Context& ctx, const std::vector<std::string>& texts) {
    return a->embed(ctx, texts);
  };
  app->documents = std::make_unique<rag::DocumentPipeline>(
      *app->db, *app->rag, app->debug.get(), embed, [a] { return a->ai->Status().EmbeddingModel; });
  // A successfully indexed upload starts a scout run over the new text.
  app->documents->setAfterIndexedUpload([a](const Context& background, const std::string& reason) {
    a->startScout(background, reason);
  });

  // Backups: the snapshot folder beside the state file unless set; the day's first change (or a
  // start long after the last one) takes the day's snapshot.
  {
    backup::Settings settings;
    settings.dir = !cfg.backup_dir.empty()
                       ? cfg.backup_dir
                       : (std::filesystem::path(cfg.data_path).parent_path() / "backups").string();
    if (settings.dir.empty()) settings.dir = "backups";
    if (auto keep = backup::parseRetention(cfg.backup_keep)) {
      settings.keep = *keep;
    } else {
      logf("ORVANE_BACKUP_KEEP {} ungültig, verwende 7d,4w", quote(cfg.backup_keep));
    }
    app->backups = std::make_unique<backup::BackupService>(
        *app->db, *app->rag, *app->documents, data_paths, settings, *app->clock, app->timezone,
        [a] { return a->ai->Status().EmbeddingModel; },
        [a](const std::string& kind, const std::string& message) { a->activity(kind, message); },
        [a] {
          runDetached("Dokumente neu indexieren", [a] {
            Context ctx = tracing::WithTrace(Context::Background(), tracing::NewTraceID("restore"));
            (void)a->documents->reindex(ctx);
          });
        });
    backup::BackupService* backups = app->backups.get();
    app->db->AddPublishListener([backups](const StateChange&) { backups->noteChange(); });
    backups->startupCheck();
  }

  // 10. The agent's tools.
  app->tools =
      newToolRegistry(ToolDeps{*app->db, app->timezone, *app->clock, app->rag.get(), embed});

  // 11. Routes and the embedded dashboard.
  auto files = embeddedStatic();
  if (files.empty()) logFatal("static: eingebettete Dateien fehlen");

  // 12. The background loops, each first running one period after start.
  if (auto period = loopPeriod(cfg.scout_interval)) {
    app->loops.push_back(scoutLoop(app->scoutDeps(), *period));
    logf("Task-Scout aktiv: alle {}", formatDuration(*period));
  }
  if (auto period = loopPeriod(cfg.automation_interval)) {
    app->loops.push_back(homeAutomationLoop(app->automationDeps(), *period));
    logf("Home-Automation aktiv: alle {}", formatDuration(*period));
  }
  if (auto period = loopPeriod(cfg.kanban_interval)) {
    app->loops.push_back(kanbanLoop(app->kanbanDeps(), *period));
    logf("KI-Kanban aktiv: alle {}", formatDuration(*period));
  }

  startReminders(*app);
  // The subscribed calendars: fetched once now and then every ORVANE_ICS_REFRESH.
  {
    auto subscriptions = calendar::parseSubscriptions(cfg.ics_subscriptions);
    if (!subscriptions) {
      logLine(subscriptions.error().message + "; keine Kalenderabos");
      subscriptions.emplace();
    }
    app->calendarClient = std::make_unique<http::HttpClient>(std::chrono::seconds(60));
    calendar::Subscriptions::Deps deps{
        .store = app->db.get(),
        .client = app->calendarClient.get(),
        .zone_name = zoneName(app->timezone),
        .clock = app->clock,
        .activity = [a](const std::string& kind,
                        const std::string& message) { a->activity(kind, message); },
        .changed = [a](const Context& ctx) { a->startAutomation(ctx, "calendar-import"); }};
    app->calendars = std::make_unique<calendar::Subscriptions>(std::move(deps), *subscriptions);
    if (!app->calendars->empty()) {
      // As with the other loops, 0 or an invalid period switches the refresh off; the calendars
      // are still fetched once at start-up.
      auto refresh = [a] { a->calendars->RefreshAll(Context::Background()); };
      runDetached("Kalenderabos abrufen", refresh);
      if (auto period = loopPeriod(cfg.ics_refresh)) {
        app->loops.push_back(std::make_unique<PeriodicLoop>(*period, refresh));
        logf("Kalenderabos: {} (alle {})", subscriptions->size(), formatDuration(*period));
      } else {
        logf("Kalenderabos: {} (nur beim Start abgerufen)", subscriptions->size());
      }
    }
  }

  // Memory freed after a burst of large answers goes back to the system within seconds.
  app->loops.push_back(
      std::make_unique<PeriodicLoop>(std::chrono::seconds(2), [] { releaseFreeMemory(); }));

  // 13. Index the documents the vector index does not hold yet, 2 s from now.
  runDetached("Dokumente indexieren", [a] { a->documents->reindexMissing(); });

  // 14. Old scout tasks that were really calendar entries.
  if (int removed = repairLegacyCalendarTasks(app->automationDeps()); removed > 0) {
    logf("Legacy-Reparatur: {} kalenderabgeleitete KI-Aufgabe(n) entfernt", removed);
  }

  // 15. One home-automation run now.
  app->startAutomation(Context::Background(), "startup");

  // 16. The HTTP server with its middleware chain and time-outs.
  // Every request's head passes the Host and cross-origin checks before anything else.
  std::vector<std::string> rejected;
  auto guard = std::make_shared<const http::GuardSettings>(
      http::parseGuardSettings(cfg.allowed_origins, cfg.allowed_hosts, &rejected));
  for (const auto& entry : rejected) {
    logf("ORVANE_ALLOWED_ORIGINS/ORVANE_ALLOWED_HOSTS: Eintrag {} ignoriert", quote(entry));
  }
  http::ServerOptions options;
  options.max_connections = static_cast<std::size_t>(cfg.http_max_connections);
  options.max_connections_per_client = static_cast<std::size_t>(cfg.http_max_per_client);
  options.io_threads = static_cast<std::size_t>(cfg.http_io_threads);
  options.memory_budget = static_cast<std::size_t>(cfg.http_memory_mb) * 1048576;
  options.header_timeout = std::chrono::seconds(cfg.http_header_timeout);
  options.read_timeout = std::chrono::seconds(cfg.http_read_timeout);
  options.write_timeout = cfg.http_answer_timeout;
  options.idle_timeout = std::chrono::seconds(cfg.http_idle_timeout);
  options.admit = [guard](const http::Request& head) { return http::admitRequest(head, *guard); };
  http::Server server(std::move(options), apiRoutes(*app), std::move(files),
                      traceHTTP(app->debug.get()));
  auto bound = server.Bind(cfg.addr);
  if (!bound) logFatal(bound.error().message);

  // 17, 18. The two closing lines.
  logLine("ORVANE Home Core auf " + dashboardURL(cfg.addr));
  logf(
      "Ollama={} requested-model={} requested-embeddings={} wake={} timezone={} ctx={} "
      "predict={} planner-ctx={}",
      cfg.ollama_url, cfg.ollama_model, cfg.embed_model, quote(app->wakeWord), app->timezoneName,
      app->context.NumCtx, app->context.NumPredict, app->context.PlannerNumCtx);

  // Under systemd (Type=notify) the start of the unit ends here: the socket listens, and
  // connections made from now on wait in its backlog until Serve takes them.
  if (auto told = notifyServiceManager("READY=1\nSTATUS=Dashboard erreichbar"); !told) {
    logLine(told.error().message);
  }

  // 19. Serve for the life of the process.
  auto served = server.Serve();
  logFatal(served ? "http: Server beendet" : served.error().message);
}

}  // namespace orvane
