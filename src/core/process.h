// Running external programs: an argument list (never a shell), standard input from memory,
// standard output and standard error collected together, and the context's deadline enforced
// by killing the program's whole process group.
// Thread-safe: each call owns its child and pipes.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane {

// Finds a program: a name with a "/" is checked as given, any other name is looked up in the
// search path (PATH). Returns the path of an executable regular file, or an error
// `exec: "<name>": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

struct ProcessResult {
  int exit_code = 0;          // exit status when the program exited normally
  bool signaled = false;      // ended by a signal (also when killed at the deadline)
  bool deadline = false;      // killed because the context was done
  bool output_limit = false;  // killed because its output reached the caller's limit
  std::string output;         // standard output and standard error, interleaved as written
  bool success() const { return !signaled && exit_code == 0; }
  // "exit status 3", "signal: killed": the text of how the program ended.
  std::string statusText() const;
};

// Runs the program at `path` with `args` (args[0] is not the program name: the name is added).
// Returns an error only when the program could not be started; a program that fails or is
// killed at the deadline gives a result with its status. Once `max_output` bytes have been
// collected, reading stops and the program's process group is killed: the result then holds
// exactly the first `max_output` bytes and `output_limit` is set.
Result<ProcessResult> runProcess(const Context& ctx, const std::string& path,
                                 const std::vector<std::string>& args,
                                 const std::string& stdin_data = {},
                                 size_t max_output = std::numeric_limits<size_t>::max());

// Creates an empty temporary file "<dir>/<prefix><random><suffix>" with permission 0600 in the
// system temp directory (TMPDIR or /tmp) and returns its path.
Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix);

}  // namespace orvane
