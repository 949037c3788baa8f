// Starts the real server binary on a free loopback port with its own data directory, for
// end-to-end tests. The process is killed when the object goes out of scope. Standard error
// (the server's log) is captured in a file inside the data directory.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_client.h"

namespace orvane::testing {

// A loopback socket bound to a port the kernel chose, not listening. While it stays open no
// one else can bind the port and a connection to it is refused: a dead address for good.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago (the kernel's choice for port 0). Another process may take
// it before the caller binds it: ServerProcess retries on a busy port.
inline int freePort() { return ReservedPort().port(); }

inline bool portAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

using Env = std::map<std::string, std::string>;

class ServerProcess {
 public:
  // env: extra variables (they override the defaults below; an empty value sets it empty).
  // Without an ORVANE_ADDR of the caller's, the server gets a free loopback port and is
  // restarted on another one should that port be taken before the server binds it.
  // address_space: when non-zero, the server runs under that RLIMIT_AS (bytes).
  explicit ServerProcess(std::map<std::string, std::string> env = {}, bool wait_ready = true,
                         std::size_t address_space = 0)
      : address_space_(address_space), port_(freePort()) {
    vars_ = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"ORVANE_ADDR", "127.0.0.1:" + std::to_string(port_)},
        {"ORVANE_DATA", dir_.file("data/store.json")},
        {"ORVANE_RAG_DATA", dir_.file("data/rag.json")},
        {"ORVANE_DEBUG_DIR", dir_.file("data/debug")},
        // Nothing listens there: degraded mode unless a test brings a fake LLM server.
        {"OLLAMA_URL", "http://127.0.0.1:" + std::to_string(dead_llm_port_.port())},
        {"TZ", "Europe/Berlin"},
    };
    own_port_ = env.count("ORVANE_ADDR") == 0;
    for (auto& [k, v] : env) vars_[k] = v;
    if (!own_port_) {
      auto colon = vars_["ORVANE_ADDR"].rfind(':');
      if (colon != std::string::npos) port_ = std::atoi(vars_["ORVANE_ADDR"].c_str() + colon + 1);
    }
    log_path_ = dir_.file("server.log");
    start();
    if (wait_ready) waitReady();
  }

  ~ServerProcess() { kill(); }

  // Kills the server (SIGKILL, as a power cut would end it) and starts it again on the same
  // data directory and port, with the variables given here changed.
  void restart(const std::map<std::string, std::string>& changed = {}) {
    kill();
    for (auto& [k, v] : changed) vars_[k] = v;
    std::ofstream(log_path_, std::ios::trunc).close();
    start();
    waitReady();
  }

  void waitReady() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int restarts = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (portAccepts(port_) && log().find("ORVANE Home Core auf") != std::string::npos) return;
      if (exited()) {
        // Our free port was taken in the meantime: try another one.
        if (own_port_ && restarts < 5 &&
            log().find("address already in use") != std::string::npos) {
          ++restarts;
          port_ = freePort();
          vars_["ORVANE_ADDR"] = "127.0.0.1:" + std::to_string(port_);
          start();
          continue;
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits for the process to end; returns its exit status (or -1 on time-out).
  int waitExit(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return exit_status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool waitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void kill() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TestClient client() const {
    TestClient c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_keep_alive(false);
    return c;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const TempDir& dir() const { return dir_; }
  std::string dataFile() const { return dir_.file("data/store.json"); }
  std::string file(const std::string& rel) const { return dir_.file(rel); }

 private:
  void start() {
    std::vector<std::string> env_store;
    for (auto& [k, v] : vars_) env_store.push_back(k + "=" + v);
    reaped_ = false;
    exit_status_ = -1;
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& e : env_store) envp.push_back(e.data());
      envp.push_back(nullptr);
      FILE* log = std::fopen(log_path_.c_str(), "w");
      dup2(fileno(log), 2);
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      if (address_space_ > 0) {
        rlimit lim{address_space_, address_space_};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
      }
      char* argv[] = {const_cast<char*>(VELORAN_BIN), nullptr};
      execve(VELORAN_BIN, argv, envp.data());
      _exit(127);
    }
  }

  bool exited() {
    if (pid_ <= 0) return true;
    if (reaped_) return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  TempDir dir_;
  ReservedPort dead_llm_port_;  // OLLAMA_URL points here unless the test brings its own
  std::map<std::string, std::string> vars_;
  bool own_port_ = true;
  std::size_t address_space_ = 0;
  int port_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
};

}  // namespace orvane::testing
