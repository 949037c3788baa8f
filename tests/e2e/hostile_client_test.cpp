// Hostile and broken clients against the real binary, over raw loopback sockets: each case is
// a way a client once took the server down or got a wrong result, with the sound outcome.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/server_process.h"
#include "support/shared_server.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;

// A raw client connection; `source` picks the client address inside 127.0.0.0/8, so that many
// connections can stand for many clients.
class Raw {
 public:
  // Opens one blocking TCP connection to the server on 127.0.0.1. A refused connect does not
  // throw; it is only recorded in `connected_`, so a test that depends on the connection must ask
  // connected() itself.
  explicit Raw(int port, const std::string& source = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice. Tests that hold many
  // connections keep them behind unique_ptr for this reason.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `data`, looping because the kernel may take only part of it per call. False means
  // the connection failed, possibly after some bytes had gone out; the loops that drip bytes use
  // that as a sign that the server hung up.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process instead of returning an error.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends only the sending direction: the server sees end of stream while its answer can still be
  // read here.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    ::close(fd_);
    // Marks the descriptor as gone so that the destructor does not close a number the process may
    // have reused by then.
    fd_ = -1;
  }

  // Reads what arrives within `wait`, until the peer closes; `closed` tells whether it did.
  std::string readUntilClose(std::chrono::milliseconds wait, bool* closed = nullptr) {
    // Works straight on the socket: bytes that readAnswer() already holds in `buffer_` are not
    // returned here. Called with a short wait, it also serves as a pause that notices a close at
    // once.
    std::string out;
    auto deadline = Clock::now() + wait;
    bool eof = false;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // At least 1 ms is passed, because a negative timeout would make poll wait without end. A
      // timeout or an interrupted poll goes back to the loop's deadline check.
      if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed by the peer.
      if (n <= 0) {
        eof = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = eof;
    return out;
  }

  // Reads one answer (skipping interim 1xx answers); empty when none came within `wait`.
  std::string readAnswer(std::chrono::milliseconds wait = 10s) {
    // Bytes past the end of one answer stay in `buffer_`, so successive calls hand out pipelined
    // answers one at a time even when they arrived in a single read.
    auto deadline = Clock::now() + wait;
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end + 4);
        // Matches the statuses 100 to 199. Such an answer is a head without a body, so dropping
        // the head brings the final answer to the front of the buffer.
        if (head.rfind("HTTP/1.1 1", 0) == 0) {
          buffer_.erase(0, end + 4);
          continue;
        }
        // An answer without Content-Length counts as having no body. The header name and its
        // separator are 16 characters, hence the offset below.
        std::size_t length = 0;
        auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
        // The answer is complete once head and body are both buffered: with a head of 120 bytes,
        // `end` is 116, and a body of 15 bytes needs 116 + 4 + 15 = 135 bytes.
        if (head.rfind("HEAD", 0) != 0 && buffer_.size() >= end + 4 + length) {
          std::string answer = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, end + 4 + length);
          return answer;
        }
      }
      // Checked after parsing, so an answer that is already complete in the buffer is returned
      // even when the wait has run out.
      if (Clock::now() >= deadline) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A close before the answer is complete gives an empty string, which statusOf() turns into
      // 0, so a status check fails rather than passing on half an answer.
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The status starts after the nine characters of "HTTP/1.1 ", and atoi stops at the blank behind
// it. Anything too short to hold a status line gives 0, which equals no real status.
int statusOf(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// Content-Length is the size in bytes, not characters, so names with umlauts are framed correctly
// in UTF-8.
std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// 9999 stands for a failed request. The rows compare this count with one taken earlier, so a
// server that died in between shows up as a wrong number instead of a crash of the test.
std::size_t groceryCount(const ServerProcess& server) {
  auto res = server.client().Get("/api/state");
  if (!res) return 9999;
  return orvane::json::parse(res->body).value()["groceries"].size();
}

// Reads a line such as "VmHWM:   12345 kB" from Linux's /proc. atol skips the blanks after the
// colon and stops at the unit, giving 12345; a missing field or process gives -1.
long statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Lifts this process's soft limit on open files to its hard limit, which needs no privilege. 1,300
// held sockets would not fit under the common soft limit of 1024.
void raiseOwnFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

class HostileClients : public testing::SharedServerTest<HostileClients> {};

// One row per fault once found; each asserts what a sound server does instead.
TEST_F(HostileClients, EachFaultHasItsSoundOutcome) {
  struct Row {
    const char* found;
    std::function<void(ServerProcess&)> check;
  };
  const int port = server->port();
  // The rows run in this order against one server and its state carries over, so a row takes its
  // own count beforehand and compares with that, not with a fixed number.
  Row rows[] = {
      {"thousands of ranges on a static file: 200 with the whole body, the process stays",
       [&](ServerProcess& s) {
         const std::string app = s.client().Get("/app.js")->body;
         std::string ranges = "bytes=0-";
         // Together with the first range this asks for the whole file 2,701 times, in a value of
         // only 8 + 2700 * 3 = 8,108 bytes.
         for (int i = 0; i < 2700; ++i) ranges += ",0-";
         std::vector<std::unique_ptr<Raw>> clients;
         for (int i = 0; i < 10; ++i) {
           clients.push_back(std::make_unique<Raw>(port));
           clients.back()->send("GET /app.js HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n");
         }
         // All ten requests are out before the first answer is read, so the server may have to
         // work on them at the same time.
         for (auto& c : clients) {
           std::string answer = c->readAnswer();
           EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 200);
           // The search covers the body too: a multipart range answer carries its Content-Range
           // lines inside the parts, not in the head.
           EXPECT_EQ(answer.find("Content-Range"), std::string::npos);
           EXPECT_EQ(bodyOf(answer), app);
         }
         EXPECT_TRUE(s.client().Get("/api/health"));
       }},
      {"pipelined requests: each answered, in order, each executed once",
       [&](ServerProcess& s) {
         std::size_t before = groceryCount(s);
         std::string batch;
         for (int i = 0; i < 5; ++i) {
           batch += post("/api/groceries", R"({"name":"Pipeline )" + std::to_string(i) + R"("})");
         }
         Raw c(port);
         // One send for all five requests, so that the server can find several of them in a single
         // read.
         c.send(batch);
         for (int i = 0; i < 5; ++i) {
           std::string answer = c.readAnswer();
           ASSERT_EQ(statusOf(answer), 200) << i << ": " << answer;
           // The number in the name ties answer i to request i; five correct statuses alone would
           // not show the order.
           EXPECT_NE(bodyOf(answer).find("Pipeline " + std::to_string(i)), std::string::npos);
         }
         EXPECT_EQ(groceryCount(s), before + 5);
       }},
      {"a request followed by a half-close is executed and answered",
       [&](ServerProcess& s) {
         std::size_t before = groceryCount(s);
         Raw c(port);
         c.send(post("/api/groceries", R"({"name":"Halb geschlossen"})"));
         c.shutdownWrite();
         std::string answer = c.readAnswer();
         EXPECT_EQ(statusOf(answer), 200) << answer;
         EXPECT_NE(answer.find("Halb geschlossen"), std::string::npos);
         // After the answer the server has to hang up on its own, since no further request can
         // come over this connection.
         bool closed = false;
         c.readUntilClose(5s, &closed);
         EXPECT_TRUE(closed);
         EXPECT_EQ(groceryCount(s), before + 1);
       }},
      {"a body shorter than its Content-Length never reaches the handler",
       [&](ServerProcess& s) {
         std::size_t before = groceryCount(s);
         const std::string body = R"({"name":"Unvollständig"})";
         Raw c(port);
         c.send(
             "POST /api/groceries HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size() + 20) + "\r\n\r\n" + body);
         // The first pause lets the server take in the short body while the connection is still
         // open, the second lets it notice the close. Counting without them could miss a late
         // execution.
         std::this_thread::sleep_for(300ms);
         c.close();
         std::this_thread::sleep_for(300ms);
         EXPECT_EQ(groceryCount(s), before);
       }},
      {"39 MB of header lines: refused with 431 at the limit, memory stays small",
       [&](ServerProcess& s) {
         Raw c(port);
         c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n");
         // 10 + 90 + 2 = 102 bytes per line, so a block of 1,000 lines is 102,000 bytes and 390
         // blocks are about 39.8 MB. The blank line that would end the header is never sent.
         const std::string line = "X-Filler: " + std::string(90, 'f') + "\r\n";
         std::string block;
         for (int i = 0; i < 1000; ++i) block += line;
         // Sending stops as soon as the server has closed the connection; the refusal is expected
         // long before the last block.
         for (int i = 0; i < 390 && c.send(block); ++i) {
         }
         std::string answer = c.readUntilClose(5s);
         // No answer is accepted as well: closing a socket with unread input resets the
         // connection, and a reset can discard a 431 that was on its way.
         if (!answer.empty()) {
           EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 100);
         }
         // VmHWM is the peak since the process started, so it covers the rows before this one too.
         // The bound is 300 MiB, expressed in kB.
         EXPECT_LT(statusField(s.pid(), "VmHWM"), 300 * 1024) << "peak RSS in kB";
         EXPECT_TRUE(s.client().Get("/api/health"));
       }},
      {"too many header fields: 431",
       [&](ServerProcess&) {
         Raw c(port);
         std::string req = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
         // A field here takes at most 10 bytes, so the whole header stays near 2 KB and it is the
         // number of fields that is refused, not their size.
         for (int i = 0; i < 200; ++i) req += "X-" + std::to_string(i) + ": a\r\n";
         c.send(req + "\r\n");
         EXPECT_EQ(statusOf(c.readAnswer()), 431);
       }},
      {"Content-Length together with Transfer-Encoding is refused, nothing executed",
       [&](ServerProcess& s) {
         std::size_t before = groceryCount(s);
         Raw c(port);
         // The terminating chunk "0\r\n\r\n" is exactly the 5 bytes that Content-Length announces.
         // Whichever of the two framings a server followed, this second request would be next in
         // line.
         const std::string smuggled = post("/api/groceries", R"({"name":"Geschmuggelt"})");
         c.send(
             "POST /api/groceries HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled);
         std::string answer = c.readAnswer();
         EXPECT_EQ(statusOf(answer), 400) << answer;
         // Once the framing is in doubt, the bytes that follow cannot be assigned to a request, so
         // the connection must not be used again.
         EXPECT_NE(answer.find("Connection: close"), std::string::npos);
         c.readUntilClose(3s);
         EXPECT_EQ(groceryCount(s), before);
       }},
      {"a chunked JSON body keeps the 2 MiB limit: decoded from its first 2 MiB only, and one "
       "that does not decode from them is refused as too large (413), not as bad JSON",
       [&](ServerProcess&) {
         // The 3 MiB of notes put the 2 MiB mark in the middle of a string, so the part up to the
         // limit can never be valid JSON.
         std::string value = R"({"title":"Chunked","notes":")" + std::string(3 << 20, 'c') + "\"}";
         std::string req =
             "POST /api/tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (std::size_t i = 0; i < value.size(); i += 65536) {
           // The text is 3,145,758 bytes long: 48 pieces of 65,536, announced as "10000" in
           // hexadecimal, and a last one of 30 bytes, announced as "1e".
           std::string piece = value.substr(i, 65536);
           char size[32];
           std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
           req += size + piece + "\r\n";
         }
         req += "0\r\n\r\n";
         Raw c(port);
         c.send(req);
         std::string answer = c.readAnswer();
         EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 200);
         EXPECT_NE(bodyOf(answer).find("länger als 2 MiB"), std::string::npos);
       }},
      {"a burst of 300 connections is taken from a deep listen backlog",
       [&](ServerProcess&) {
         std::string out;
         // Asks the system's socket listing rather than the server, so the row sees the backlog
         // really in force; Linux silently lowers a larger request to net.core.somaxconn.
         FILE* ss = popen(("ss -ltnH 'sport = :" + std::to_string(port) + "'").c_str(), "r");
         char buf[512];
         while (ss && std::fgets(buf, sizeof buf, ss)) out += buf;
         if (ss) pclose(ss);
         // LISTEN  0  4096  127.0.0.1:port ...: the third column is the backlog.
         unsigned long recvq = 0, backlog = 0;
         char state[32];
         ASSERT_EQ(std::sscanf(out.c_str(), "%31s %lu %lu", state, &recvq, &backlog), 3) << out;
         EXPECT_GE(backlog, 512u);
         std::vector<std::unique_ptr<Raw>> burst;
         // All 300 come from an address of their own, so they do not add to the connections that
         // other rows open from 127.0.0.1.
         for (int i = 0; i < 300; ++i) burst.push_back(std::make_unique<Raw>(port, "127.0.1.1"));
         // The kernel completes a handshake before the server accepts it, so this shows that the
         // queue took the burst. The request on the last connection then shows that the server
         // works through it.
         for (auto& c : burst) EXPECT_TRUE(c->connected());
         burst.back()->send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_EQ(statusOf(burst.back()->readAnswer()), 200);
       }},
      {"two Host headers: 400, whichever comes first",
       [&](ServerProcess&) {
         // Both orders are tried because a server that simply took the first or the last Host
         // would let one of them through.
         for (const char* hosts : {"Host: localhost\r\nHost: evil.example\r\n",
                                   "Host: evil.example\r\nHost: localhost\r\n"}) {
           Raw c(port);
           c.send(std::string("GET /api/state HTTP/1.1\r\n") + hosts + "\r\n");
           std::string answer = c.readAnswer();
           EXPECT_EQ(statusOf(answer), 400) << hosts << answer.substr(0, 200);
         }
       }},
      {"an absolute-form target: its host is checked as the Host (421 Misdirected Request)",
       [&](ServerProcess&) {
         // The Host line alone would be accepted, so the 421 can only come from the host in the
         // target. The second request shows that the absolute form itself is allowed.
         Raw foreign(port);
         foreign.send("GET http://evil.example/api/state HTTP/1.1\r\nHost: localhost\r\n\r\n");
         std::string answer = foreign.readAnswer();
         EXPECT_TRUE(answer.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) << answer;
         EXPECT_NE(bodyOf(answer).find("Unbekannter Hostname \"evil.example\""), std::string::npos);
         Raw local(port);
         local.send("GET http://localhost:" + std::to_string(port) +
                    "/api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
         EXPECT_EQ(statusOf(local.readAnswer()), 200);
       }},
      {"a transfer coding other than plain chunked: 501, the body not read as plain",
       [&](ServerProcess& s) {
         std::size_t before = groceryCount(s);
         const std::string body = R"({"name":"Verpackt"})";
         char size[16];
         std::snprintf(size, sizeof size, "%zx", body.size());
         const std::string chunked = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
         // The body is correctly chunked in all three cases, so a server that overlooked the extra
         // coding would store the item. In the third case the codings stand on two header lines,
         // which HTTP treats as one list.
         for (const char* coding :
              {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: identity, chunked\r\n",
               "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
           Raw c(port);
           c.send(std::string("POST /api/groceries HTTP/1.1\r\nHost: x\r\n") +
                  "Content-Type: application/json\r\n" + coding + "\r\n" + chunked);
           std::string answer = c.readAnswer();
           EXPECT_EQ(statusOf(answer), 501) << coding << answer.substr(0, 200);
         }
         EXPECT_EQ(groceryCount(s), before);
       }},
      {"a DELETE of an unknown id: 200 and no save of the unchanged state",
       [&](ServerProcess& s) {
         // A change that is saved first makes sure that the state file exists before its inode and
         // time are noted.
         ASSERT_EQ(statusOf([&] {
                     Raw c(port);
                     c.send(post("/api/groceries", R"({"name":"Vorher"})"));
                     return c.readAnswer();
                   }()),
                   200);
         struct stat before {};
         ASSERT_EQ(stat(s.dataFile().c_str(), &before), 0);
         // Moves the clock on, so that a write caused by the DELETE would carry a different
         // modification time.
         std::this_thread::sleep_for(20ms);
         Raw c(port);
         c.send("DELETE /api/tasks/task_gibtsnicht HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_EQ(statusOf(c.readAnswer()), 200);
         struct stat after {};
         ASSERT_EQ(stat(s.dataFile().c_str(), &after), 0);
         // A save that replaces the file by renaming a new one over it changes the inode; the time
         // below also catches a write in place.
         EXPECT_EQ(after.st_ino, before.st_ino) << "the state file was written again";
         EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       }},
      {"a Range on a JSON answer: 200 with the whole body",
       [&](ServerProcess&) {
         Raw c(port);
         c.send("GET /api/state HTTP/1.1\r\nHost: x\r\nRange: bytes=0-10\r\n\r\n");
         std::string answer = c.readAnswer();
         EXPECT_EQ(statusOf(answer), 200);
         // The requested range would be 11 bytes. The opening brace and the final newline show
         // that both ends of the document are there.
         EXPECT_EQ(bodyOf(answer).front(), '{');
         EXPECT_EQ(bodyOf(answer).back(), '\n');
       }},
  };
  // A failed ASSERT only leaves the row's own lambda, so the remaining rows still run.
  for (auto& row : rows) {
    SCOPED_TRACE(row.found);
    row.check(*server);
  }
}

// The header within 5 s of the first byte: a header dripped byte by byte is cut off, and a
// connection that says nothing is closed as well.
TEST_F(HostileClients, DrippedHeaderIsCutOffAtTheHeaderDeadline) {
  // Opened first and left alone while the other connection drips, so its own deadline has passed
  // by the time it is looked at.
  Raw silent(server->port());
  Raw drip(server->port());
  // 83 bytes at one per 250 ms would take over 20 s, so the header is still unfinished when either
  // the deadline or the 12 s cap of the loop is reached.
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 's');
  auto start = Clock::now();
  bool closed = false;
  std::string got;
  for (std::size_t i = 0; i < head.size() && Clock::now() - start < 12s; ++i) {
    if (!drip.send(head.substr(i, 1))) {
      closed = true;
      break;
    }
    got += drip.readUntilClose(250ms, &closed);
    if (closed) break;
  }
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(closed);
  // An error answer before the close would be fine; what must not come is a success for a request
  // that was never complete.
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
  // The window leaves room on both sides of 5 s. A deadline restarted by each byte would run past
  // the upper bound.
  EXPECT_GE(elapsed, 4s);
  EXPECT_LT(elapsed, 9s);
  bool silent_closed = false;
  silent.readUntilClose(3s, &silent_closed);
  EXPECT_TRUE(silent_closed);
}

// The whole request within the request deadline (60 s by default, 4 s here): a body dripped
// for longer is cut off and never executed.
TEST(HostileDeadlines, DrippedBodyIsCutOffAtTheRequestDeadline) {
  ServerProcess server(testing::Env{{"ORVANE_HTTP_READ_TIMEOUT", "4"}});
  std::size_t before = groceryCount(server);
  // The blanks stretch the body to 118 bytes. At 300 ms per byte it would take about 35 s, far
  // beyond the 4 s deadline, although no single gap is long.
  const std::string body = R"({"name":"Tropfen)" + std::string(100, ' ') + R"("})";
  Raw c(server.port());
  c.send(
      "POST /api/groceries HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  auto start = Clock::now();
  bool closed = false;
  // Stops one byte short of the end, so the body stays incomplete even if the server never cuts it
  // off.
  for (std::size_t i = 0; i + 1 < body.size() && Clock::now() - start < 20s; ++i) {
    if (!c.send(body.substr(i, 1))) {
      closed = true;
      break;
    }
    c.readUntilClose(300ms, &closed);
    if (closed) break;
  }
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, 3500ms);
  EXPECT_LT(elapsed, 8s);
  EXPECT_EQ(groceryCount(server), before);
}

// 1,000 idle keep-alive connections and 300 slowloris connections (from other client
// addresses) cost no thread: a new client is still answered at once.
TEST_F(HostileClients, IdleAndSlowConnectionsDoNotLockOthersOut) {
  raiseOwnFileLimit();
  const int port = server->port();
  std::vector<std::unique_ptr<Raw>> held;
  // Spread over eight addresses, 125 connections each; the slow ones below come to 75 on each of
  // four. Reading the answer first is what makes a connection idle rather than busy.
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<Raw>(port, "127.0.2." + std::to_string(1 + i % 8));
    ASSERT_TRUE(c->connected()) << i;
    c->send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(statusOf(c->readAnswer()), 200) << i;
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<Raw>(port, "127.0.3." + std::to_string(1 + i % 4));
    ASSERT_TRUE(c->connected()) << i;
    c->send("GET /api/state HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    held.push_back(std::move(c));
  }
  Raw fresh(port);
  ASSERT_TRUE(fresh.connected());
  fresh.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  // A sanity cap only; the latency itself is measured in bench/.
  std::string answer = fresh.readAnswer(5s);
  EXPECT_EQ(statusOf(answer), 200) << answer;
}

// One client address (all the clients behind a reverse proxy) cannot lock the others out: at
// its cap the longest-idle keep-alive connection of that address is closed to make room, and
// only when none is idle (every connection is busy or has not sent a request yet) is a new
// one closed at once. Another address is served throughout.
TEST(HostileCaps, ConnectionsPerClientAddressAreCapped) {
  ServerProcess server(testing::Env{{"ORVANE_HTTP_MAX_CONNECTIONS_PER_CLIENT", "20"}});
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Raw>(server.port(), "127.0.4.1"));
    idle.back()->send(health);
    ASSERT_EQ(statusOf(idle.back()->readAnswer()), 200) << i;
    // An idle time counts from the end of the server's answer: apart enough to be ordered.
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::unique_ptr<Raw>> fresh;
  // Round 0 evicts idle[0] and then uses idle[19], round 1 evicts idle[1] and uses idle[18]. The
  // requests on the newer connections also show that only the oldest had to go.
  for (int round = 0; round < 2; ++round) {
    fresh.push_back(std::make_unique<Raw>(server.port(), "127.0.4.1"));
    fresh.back()->send(health);
    EXPECT_EQ(statusOf(fresh.back()->readAnswer()), 200) << round;
    // The one idle longest made room; the rest still work.
    bool closed = false;
    idle[round]->readUntilClose(2s, &closed);
    EXPECT_TRUE(closed) << round;
    idle[19 - round]->send(health);
    EXPECT_EQ(statusOf(idle[19 - round]->readAnswer()), 200) << round;
    std::this_thread::sleep_for(20ms);
  }

  std::vector<std::unique_ptr<Raw>> silent;
  // These fill the cap of a second address without finishing a request, so none of them counts as
  // idle and none may be closed for a newcomer.
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Raw>(server.port(), "127.0.4.2"));
  silent[19]->send("GET /api/health HTTP/1.1\r\nHost: x\r\n");  // busy: a header half sent
  std::this_thread::sleep_for(100ms);
  Raw over(server.port(), "127.0.4.2");
  bool closed = false;
  over.send(health);
  // The connection over the cap is closed without a single byte of an answer.
  EXPECT_EQ(over.readUntilClose(3s, &closed), "");
  EXPECT_TRUE(closed);
  Raw other(server.port(), "127.0.4.3");
  other.send(health);
  EXPECT_EQ(statusOf(other.readAnswer()), 200);
}

// An upload whose client goes away during a long conversion: the converter is killed and no
// document is stored.
TEST(HostileUpload, AbandonedUploadStopsItsConverter) {
  testing::TempDir stubs;
  const std::string marker = stubs.file("pdftotext.pid");
  {
    std::ofstream script(stubs.file("pdftotext"));
    // The stub records its own process id and then sleeps for longer than the test waits. The
    // enclosing block closes the stream first, so the script is complete on disk before it is run.
    script << "#!/bin/sh\necho $$ > " << marker << "\nsleep 60\necho Text\n";
  }
  chmod(stubs.file("pdftotext").c_str(), 0755);
  // The stub's directory comes first in PATH, so it is found in place of a real pdftotext while
  // other programs stay reachable.
  ServerProcess server(
      testing::Env{{"PATH", stubs.path() + ":" + std::string(std::getenv("PATH"))}});

  const std::string part = "%PDF-1.4 nicht wirklich";
  const std::string body =
      "--grenze\r\nContent-Disposition: form-data; name=\"file\"; filename=\"lang.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      part + "\r\n--grenze--\r\n";
  Raw c(server.port());
  c.send(
      "POST /api/documents HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=grenze\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  int pid = 0;
  // Waits up to 10 s. A marker that is missing or still empty leaves `pid` at 0 and the loop goes
  // on.
  for (int i = 0; i < 200 && pid == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(marker);
    in >> pid;
  }
  ASSERT_GT(pid, 0) << "the converter never started";
  c.close();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    // Signal 0 only asks whether the process exists. One that was killed but not yet waited for
    // still exists, so the server must also reap it. The loop ends after 10 s, well before the
    // stub would finish by itself.
    gone = kill(pid, 0) != 0;
  }
  EXPECT_TRUE(gone) << "the converter still runs after its client went away";
  // The log line shows that the request has been dealt with, so the state read next is its final
  // outcome.
  EXPECT_TRUE(server.waitForLog(" POST /api/documents ", 5s));
  auto state = orvane::json::parse(server.client().Get("/api/state")->body).value();
  EXPECT_TRUE(state["documents"].empty());
}

// 32 parallel uploads of 40 MiB to a server under a 1 GiB address-space limit: it keeps
// serving, stores every upload it accepted and answers the rest 503 with Retry-After before
// their bodies are sent (the clients ask with "Expect: 100-continue").
TEST(HostileUpload, ParallelLargeUploadsStayWithinTheMemoryBudget) {
  ServerProcess server(testing::Env{{"HOME_AUTOMATION_INTERVAL", "0"},
                                    {"TASK_SCOUT_INTERVAL", "0"},
                                    {"KANBAN_AI_INTERVAL", "0"}},
                       true, std::size_t{1} << 30);
  ASSERT_TRUE(server.client().Get("/api/health"));
  std::string text;
  const std::string line = "Eine Zeile Text im großen Dokument, Nummer ";
  for (int i = 0; text.size() < (40u << 20) - 200; ++i) text += line + std::to_string(i) + "\n";
  // The 200 bytes left free hold the multipart lines around the text, so the body stays just under
  // 40 MiB. 32 of them make about 1,280 MiB, more than the address space allows at once.
  text.resize((40u << 20) - 200);
  const std::string body =
      "--grenze\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gross.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n" +
      text + "\r\n--grenze--\r\n";
  const std::string head =
      "POST /api/documents HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Type: multipart/form-data; boundary=grenze\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";

  constexpr int kUploads = 32;
  std::vector<int> status(kUploads, 0);
  std::vector<std::string> retry(kUploads);
  // char rather than bool: vector<bool> packs its elements into shared words, so threads writing
  // to neighbouring entries would race. As it is, a thread touches only the entries at its own
  // index.
  std::vector<char> continued(kUploads, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      Raw c(server.port());
      c.send(head);
      // The interim answer, or at once the final one.
      std::string first;
      // readAnswer() would skip the 100 that matters here, so the raw bytes are collected until a
      // complete head has arrived.
      for (auto until = Clock::now() + 30s; Clock::now() < until;) {
        first += c.readUntilClose(100ms);
        if (first.find("\r\n\r\n") != std::string::npos) break;
      }
      std::string answer = first;
      if (first.starts_with("HTTP/1.1 100")) {
        continued[i] = 1;
        c.send(body);
        answer = c.readAnswer(120s);
      }
      status[i] = statusOf(answer);
      auto at = answer.find("Retry-After: ");
      if (at != std::string::npos)
        retry[i] = answer.substr(at + 13, answer.find('\r', at) - at - 13);
    });
  }
  for (auto& t : clients) t.join();

  int stored = 0, refused = 0;
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(status[i] == 200 || status[i] == 503) << status[i];
    stored += status[i] == 200;
    if (status[i] == 503) {
      ++refused;
      EXPECT_EQ(retry[i], "5");
      // A client notes here that it was told to continue, so a 503 after that would mean that the
      // upload was sent for nothing.
      EXPECT_FALSE(continued[i]) << "refused only after its body was read";
    }
  }
  // Both outcomes must occur: without a stored upload the limit would be useless, and without a
  // refusal the budget was never reached.
  EXPECT_GE(stored, 1);
  EXPECT_GE(refused, 1);
  auto res = server.client().Get("/api/state");
  ASSERT_TRUE(res) << "the server no longer answers:\n" << server.log().substr(0, 2000);
  EXPECT_EQ(orvane::json::parse(res->body).value()["documents"].size(),
            static_cast<std::size_t>(stored));
  // The C++ runtime prints this word when an exception goes uncaught.
  EXPECT_EQ(server.log().find("terminate"), std::string::npos);
}

}  // namespace
}  // namespace orvane
