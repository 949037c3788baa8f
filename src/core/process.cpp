/*
 * Finds programs, runs them as child processes with their input and output held in memory, and
 * creates temporary files. runProcess spawns the child in its own process group, then feeds
 * standard input and collects output in a single poll loop, since either side can fill up and
 * block the other. The loop ends at end of output, when the context is done or at the output
 * limit, and the child is then reaped. The flags set on the way out decide what
 * ProcessResult::statusText reports.
 */
#include "core/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvane {

namespace {

// Directories carry execute bits too, so access alone would accept them.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Capped at 200 ms so that the loop gets back to its ctx.Done() check even when nothing happens on
// the descriptors. The floor is 1: with 0.4 ms left the cast gives 0, which would make poll spin,
// and a negative value would make it wait without limit.
int pollTimeoutMs(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return 200;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  if (ms > 200) return 200;
  return static_cast<int>(ms < 1 ? 1 : ms);
}

}  // namespace

std::string ProcessResult::statusText() const {
  if (signaled) return deadline || output_limit ? "signal: killed" : "signal: terminated";
  return fmt::format("exit status {}", exit_code);
}

Result<std::string> lookPath(const std::string& name) {
  auto not_found = [&] {
    return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail(fmt::format(
        "exec: \"{}\": {}", name,
        access(name.c_str(), F_OK) == 0 ? "permission denied" : "no such file or directory"));
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  size_t start = 0;
  // With <= an empty last entry still counts: "/bin:" has size 5, the second round starts at 5 and
  // yields an empty directory, read as the current one.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // push_back, not = ".": GCC 12 sees a false -Wstringop-overflow in the assignment.
    if (dir.empty()) dir.push_back('.');
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return not_found();
}

Result<ProcessResult> runProcess(const Context& ctx, const std::string& path,
                                 const std::vector<std::string>& args,
                                 const std::string& stdin_data, size_t max_output) {
  int out_pipe[2];
  int in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // Standard input is a socket pair rather than a pipe so that writing to a program that has
  // already exited fails with EPIPE instead of raising SIGPIPE in this process.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and errors share one pipe, so they arrive in the order they were written. The
  // duplicates must be made before the close from 3 up, which removes the originals.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  // The HTTP library's sockets are not close-on-exec; the child must not inherit them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  // Ignored signals and the signal mask survive an exec, so both are reset for the child.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Group 0 makes the child leader of a new group numbered by its pid; kill(-pid) below relies on
  // this to reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_store;
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, as growing it would move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child's ends must go: while it held the write end itself, read
  // would never report end of output.
  close(out_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    return fail(fmt::format("fork/exec {}: {}", path, std::strerror(rc)));
  }

  ProcessResult result;
  int in_fd = in_pipe[1];
  size_t written = 0;
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking send of a large input would hang against a child that is itself blocked writing
    // output nobody reads.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0];
  bool killed = false;
  char buf[65536];
  while (out_fd >= 0) {
    if (!killed && ctx.Done()) {
      kill(-pid, SIGKILL);
      killed = true;
      // A grandchild may keep the pipe open; stop reading once the child is gone.
      break;
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int ready = poll(fds, static_cast<nfds_t>(n), pollTimeoutMs(ctx));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(out_fd, buf, sizeof buf);
      if (got > 0) {
        // Cannot wrap, because the loop is left as soon as the limit is reached. With a limit of
        // 100000 and 65536 bytes kept, room is 34464.
        size_t room = max_output - result.output.size();
        result.output.append(buf, std::min(static_cast<size_t>(got), room));
        if (result.output.size() >= max_output) {
          // Enough: the rest of the output would only be thrown away.
          kill(-pid, SIGKILL);
          killed = true;
          result.output_limit = true;
          break;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(out_fd);
        out_fd = -1;
      }
    }
    if (in_fd >= 0 && n > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put =
          send(in_fd, stdin_data.data() + written, stdin_data.size() - written, MSG_NOSIGNAL);
      if (put > 0) written += static_cast<size_t>(put);
      // The child no longer takes input, which is not an error: the rest is dropped and its output
      // is still read.
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = stdin_data.size();
      if (written >= stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  // Without output_limit, a kill can only have come from the context. The child may have exited
  // just before it, so signaled can be set beside an ordinary exit code.
  result.deadline = killed && !result.output_limit;
  if (killed) result.signaled = true;
  return result;
}

Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) return fail("random source unavailable");
    std::uint64_t v = 0;
    for (unsigned char b : raw) v = (v << 8) | b;
    std::string path = fmt::format("{}/{}{}{}", dir, prefix, v % 10000000000ULL, suffix);
    // O_EXCL makes the existence check and the creation one step; a name already taken gives
    // EEXIST and another number is tried.
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return fail("could not create a temporary file");
}

}  // namespace orvane
