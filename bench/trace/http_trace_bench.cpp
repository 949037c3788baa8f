// What request tracing costs, measured on the real server with the realistic household fixture.
//
// 1. Two servers on the same state, one with the trace off and one with it on (and
//    "ORVANE_DEBUG_HTTP_STATE", so that GET "/api/state" is traced too). The same requests go
//    to both in alternating rounds, so that load elsewhere on the machine hits both alike; the
//    result is the median latency of each and their ratio. Requests: a small POST
//    ("/api/groceries", a durable store write), a small POST answered 400 (no store write, so
//    the tracing layer's own cost stands out) and GET "/api/state" (about 1.3 MB).
// 2. The export's peak memory: a server whose trace holds 100 MB (four rotated files of 25 MB)
//    answers GET "/api/debug/export?limit=50000" and GET "/api/debug/export.jsonl?limit=100000";
//    the server's peak RSS (VmHWM) is read before and after.
//
// Bounded: ROUNDS (default 30) rounds of REQUESTS (default 20) requests per kind and server.
// Usage: http_trace_bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/household_fixture.h"
#include "core/files.h"
#include "store/store.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using testing::Env;
using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

int envCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

Env serverEnv(const TempDir& dir, bool trace_on) {
  return Env{{"ORVANE_DATA", dir.file("store.json")},
             {"ORVANE_RAG_DATA", dir.file("rag.json")},
             {"ORVANE_DEBUG_DIR", dir.file("debug")},
             {"ORVANE_DEBUG_TRACE", trace_on ? "true" : "false"},
             {"ORVANE_DEBUG_HTTP_STATE", "true"},
             {"HOME_AUTOMATION_INTERVAL", "0"},
             {"TASK_SCOUT_INTERVAL", "0"},
             {"KANBAN_AI_INTERVAL", "0"}};
}

void writeFixture(const TempDir& dir) {
  auto written =
      writeFileDurably(dir.file("store.json"), encodeState(bench::makeHouseholdFixture()));
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    std::exit(1);
  }
}

struct Kind {
  const char* name;
  std::function<int(testing::TestClient&)> send;  // returns the status
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Microseconds per request of one batch.
double batch(testing::TestClient& c, const Kind& kind, int requests, int want_status) {
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    int status = kind.send(c);
    if (status != want_status) {
      std::fprintf(stderr, "%s answered %d\n", kind.name, status);
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests;
}

void tracingCost() {
  const int rounds = envCount("ROUNDS", 30);
  const int requests = envCount("REQUESTS", 20);
  TempDir off_dir, on_dir;
  writeFixture(off_dir);
  writeFixture(on_dir);
  ServerProcess off(serverEnv(off_dir, false));
  ServerProcess on(serverEnv(on_dir, true));
  auto keepAlive = [](const ServerProcess& s) {
    testing::TestClient c("127.0.0.1", s.port());
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);  // else every POST waits for a delayed acknowledgement
    c.set_read_timeout(60, 0);
    return c;
  };
  testing::TestClient c_off = keepAlive(off), c_on = keepAlive(on);

  struct Row {
    Kind kind;
    int status;
  };
  std::vector<Row> rows = {
      {{"POST /api/groceries (stored)",
        [](testing::TestClient& c) {
          auto r =
              c.Post("/api/groceries", R"({"name":"Milch","quantity":"1 l"})", "application/json");
          return r ? r->status : -1;
        }},
       200},
      {{"POST /api/groceries (400)",
        [](testing::TestClient& c) {
          auto r =
              c.Post("/api/groceries", R"({"name":"  ","quantity":"1 l"})", "application/json");
          return r ? r->status : -1;
        }},
       400},
      {{"GET /api/state",
        [](testing::TestClient& c) {
          auto r = c.Get("/api/state");
          return r ? r->status : -1;
        }},
       200},
  };
  auto state = c_on.Get("/api/state");
  std::printf("state answer: %zu bytes; %d rounds of %d requests per kind and server\n",
              state ? state->body.size() : 0, rounds, requests);
  std::printf("%-30s %12s %12s %8s\n", "request", "off (us)", "on (us)", "ratio");
  for (const auto& row : rows) {
    batch(c_off, row.kind, requests, row.status);  // warm-up
    batch(c_on, row.kind, requests, row.status);
    std::vector<double> t_off, t_on;
    for (int r = 0; r < rounds; ++r) {
      t_off.push_back(batch(c_off, row.kind, requests, row.status));
      t_on.push_back(batch(c_on, row.kind, requests, row.status));
    }
    double m_off = median(t_off), m_on = median(t_on);
    std::printf("%-30s %12.1f %12.1f %8.2f\n", row.kind.name, m_off, m_on, m_on / m_off);
  }
}

long peakRSSKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// About 1 KB per event, like a traced chat request with its body.
void writeTraceFile(const std::string& path, std::size_t bytes, int file_index) {
  std::ofstream out(path);
  std::string filler(800, 'x');
  for (std::size_t i = 0, written = 0; written < bytes; ++i) {
    std::string line =
        R"({"schema":"orvane.debug.v1","timestamp":"2026-01-05T10:00:00.123+01:00","trace_id":"http_1767603600000_)" +
        std::to_string(file_index) + "_" + std::to_string(i) +
        R"(","component":"http","stage":"request","direction":"input","level":"info","data":{"method":"POST","path":"/api/ai/chat","query":{},"body":{"message":")" +
        filler + R"("}}})" + "\n";
    out << line;
    written += line.size();
  }
}

void exportMemory() {
  TempDir dir;
  writeFixture(dir);
  std::filesystem::create_directories(dir.file("debug"));
  const std::size_t kFile = 25u << 20;
  for (int i = 1; i <= 4; ++i) {
    writeTraceFile(dir.file("debug/orvane-debug.jsonl." + std::to_string(i)), kFile, i);
  }
  ServerProcess server(serverEnv(dir, true));
  // Let the start-up work finish before the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = peakRSSKiB(server.pid());
  auto c = server.client();
  std::printf("\nexport of a 100 MB trace (4 x 25 MiB): server peak RSS before %ld KiB\n", before);
  for (const char* path :
       {"/api/debug/export?limit=50000", "/api/debug/export.jsonl?limit=100000"}) {
    auto start = Clock::now();
    std::size_t received = 0;
    auto res = c.Get(path, [&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "%s failed\n", path);
      std::exit(1);
    }
    long after = peakRSSKiB(server.pid());
    std::printf("%-40s %7.1f MB in %5.2f s, peak RSS %ld KiB (+%ld KiB)\n", path, received / 1e6,
                secs, after, after - before);
  }
}

}  // namespace
}  // namespace orvane

int main() {
  orvane::tracingCost();
  orvane::exportMemory();
  return 0;
}
