/*
 * Starts real programs, mostly small shell scripts, and checks what runProcess reports about them.
 * The run helper sends a script through the shell found by lookPath and fails the test if the
 * program cannot be started; a bad exit status is an ordinary result. Tests that need files derive
 * from ScratchDir, which gives each one a directory. Tests that change PATH or TMPDIR put the old
 * value back before their first ASSERT, because the environment is shared by the whole process.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; the fallback lets
// the caller go on.
std::string shell() {
  auto sh = lookPath("sh");
  EXPECT_TRUE(sh.has_value());
  return sh.value_or("/bin/sh");
}

// Only a failed start is an error here. With no result the caller gets a default ProcessResult, so
// its own checks still run.
ProcessResult run(const std::string& script, const std::string& input = {},
                  const Context& ctx = Context::Background()) {
  auto result = runProcess(ctx, shell(), {"-c", script}, input);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return result.value_or(ProcessResult{});
}

// A process is gone once it no longer exists or is only a zombie waiting for its new parent.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads like "1234 (sleep) Z 1". The name may itself contain blanks and brackets, so
  // the search goes from the right: the last ')' is at 11 and the state letter two further, at 13.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test programs running side by side out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("process-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that was cut short may have left the same
    // directory behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void writeFile(const std::string& name, const std::string& text, fs::perms perms) const {
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the permissions change.
    std::ofstream(path(name)) << text;
    fs::permissions(path(name), perms);
  }

  fs::path dir_;
};

TEST(RunProcess, StdoutAndStderrAreCollectedInTheOrderWritten) {
  auto r = run("echo one; echo two >&2; echo three; echo four >&2");
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.statusText(), "exit status 0");
}

TEST(RunProcess, ArgumentsArePassedAsIsWithoutAShell) {
  // Each argument arrives whole: blanks, quotes and shell syntax are not interpreted.
  auto r = runProcess(Context::Background(), shell(),
                      {"-c", "printf '[%s]' \"$@\"", "prog", "a b", "$HOME", "'q'", ";ls", ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "[a b][$HOME]['q'][;ls][]");
}

TEST(RunProcess, StandardInputIsFedFromMemory) {
  EXPECT_EQ(run("cat", "Grüße\nzweite Zeile").output, "Grüße\nzweite Zeile");
  // Larger than a pipe buffer in both directions: input and output must be pumped together.
  std::string big(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  auto r = run("cat", big);
  EXPECT_EQ(r.output.size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
  EXPECT_TRUE(r.output == big);
}

TEST(RunProcess, EmptyInputGivesEndOfFile) {
  // A program reading standard input must not wait for input that never comes.
  auto r = run("wc -c");
  // std::stoi throws on an empty string, so this must stop the test first.
  ASSERT_FALSE(r.output.empty());
  EXPECT_EQ(std::stoi(r.output), 0);
}

TEST(RunProcess, InputThatIsNotReadDoesNotKillTheCaller) {
  // The program exits without reading; writing the rest of the input meets a closed pipe.
  std::string big(4 * 1024 * 1024, 'y');
  auto r = run("exit 0", big);
  EXPECT_TRUE(r.success());
}

TEST(RunProcess, ExitStatusAndSignals) {
  struct Case {
    const char* script;
    bool success;
    bool signaled;
    int exit_code;
    const char* text;
  } cases[] = {
      {"exit 0", true, false, 0, "exit status 0"},
      {"exit 3", false, false, 3, "exit status 3"},
      {"exit 255", false, false, 255, "exit status 255"},
      {"kill -TERM $$", false, true, -1, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(c.script);
    EXPECT_EQ(r.success(), c.success);
    EXPECT_EQ(r.signaled, c.signaled);
    // A program ended by a signal has no exit status and reports -1; "$$" makes the shell signal
    // itself.
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Stays false for the TERM case too: deadline tells a kill by the context from a signal of
    // other origin.
    EXPECT_FALSE(r.deadline);
    EXPECT_EQ(r.statusText(), c.text);
  }
}

TEST_F(ScratchDir, DeadlineKillsTheProgramAndItsChildren) {
  // The shell starts a background child and then sleeps itself; both must die at the deadline.
  std::string pidfile = path("child.pid");
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  // "$!" is the process id of the background sleep. The script writes it to a file because its
  // output is compared as a whole below.
  auto r = run("echo started; sleep 30 & echo $! > '" + pidfile + "'; sleep 30", {}, ctx);
  EXPECT_TRUE(r.deadline);
  EXPECT_TRUE(r.signaled);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.statusText(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");

  std::ifstream in(pidfile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  bool gone = false;
  // The child is not ours to wait for, so its end can only be polled: 100 rounds of 50 ms, about
  // five seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = processGone(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "background child " << child << " survived the deadline";
  // Keeps a failed test from leaving the sleep running.
  if (!gone) kill(child, SIGKILL);
}

TEST(RunProcess, CancelledContextKillsTheProgram) {
  auto ctx = Context::Background().WithCancel();
  // The lambda holds a copy of the context; cancelling the copy must reach the one runProcess
  // watches.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto r = run("sleep 30", {}, ctx);
  canceller.join();
  // Cancelling sets the same flag as a timeout.
  EXPECT_TRUE(r.deadline);
  EXPECT_FALSE(r.success());
}

TEST(RunProcess, ProgramThatCannotStartIsAnError) {
  // A program that never ran gives an error naming it, not a result with an exit status.
  auto r = runProcess(Context::Background(), "/nonexistent/program", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("/nonexistent/program"), std::string::npos);
}

TEST_F(ScratchDir, LookPathSearchesThePathAndChecksDirectPaths) {
  writeFile("tool", "#!/bin/sh\n", fs::perms::owner_all);
  writeFile("plain", "data", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir_ / "subdir" / "tool");  // a directory named like the program
  fs::create_directories(dir_ / "empty");

  // Copied into a string at once, since setenv may invalidate the pointer getenv returned.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // Earlier entries win; a directory with the program's name is skipped.
  setenv(
      "PATH",
      ((dir_ / "empty").string() + ":" + (dir_ / "subdir").string() + ":" + dir_.string()).c_str(),
      1);
  auto found = lookPath("tool");
  auto missing = lookPath("plain");  // present but not executable
  auto unknown = lookPath("no-such-program");
  auto empty = lookPath("");
  setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, path("tool"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "exec: \"plain\": executable file not found in $PATH");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message,
            "exec: \"no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(empty.has_value());

  // Names with a slash are checked as given, without the search path.
  EXPECT_EQ(lookPath(path("tool")).value_or(""), path("tool"));
  // Not executable, missing, and a directory. Only the start of the message is compared, as the
  // reason after it differs.
  for (const std::string& bad : {path("plain"), path("absent"), (dir_ / "subdir").string()}) {
    SCOPED_TRACE(bad);
    auto r = lookPath(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("exec: \"" + bad + "\": ", 0), 0u) << r.error().message;
  }
}

TEST_F(ScratchDir, TempFilesAreUniquePrivateAndNamedAsAsked) {
  std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  auto a = createTempFile("orvane-audio-", ".webm");
  auto b = createTempFile("orvane-audio-", ".webm");
  // An unset variable and an empty one are both saved as "" and both end up unset.
  if (saved.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", saved.c_str(), 1);

  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    fs::path file(p);
    EXPECT_EQ(file.parent_path(), dir_);
    std::string name = file.filename().string();
    EXPECT_EQ(name.rfind("orvane-audio-", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".webm")) << name;
    // Longer than prefix and suffix together, so there is a distinguishing part between them.
    EXPECT_GT(name.size(), std::string("orvane-audio-.webm").size());
    EXPECT_EQ(fs::file_size(file), 0u);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Readable and writable by the owner alone, whatever the file will hold.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace orvane
