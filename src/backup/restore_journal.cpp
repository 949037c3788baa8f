/*
 * Replaces the state and index files as one step, although each needs its own rename. The new
 * contents are first staged beside the live files, then a journal file is written, then both are
 * renamed into place and the journal is removed. After an interruption the journal decides: if it
 * exists, the remaining renames are finished, otherwise the staged files are discarded.
 */
#include "backup/restore_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/files.h"

namespace orvane::backup {
namespace {

std::string parentOf(const std::string& path) {
  // A bare file name has an empty parent, which stands for the current directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A rename is an entry in the directory, so the directory itself must be synced for it to survive
// a power loss.
Result<void> syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errnoText("open", dir));
  if (::fsync(fd.get()) != 0) return fail(errnoText("fsync", dir));
  return ok();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Result<void> removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoText("remove", path));
  return ok();
}

Result<void> renameStaged(const std::string& live) {
  const std::string staged = stagedPath(live);
  // This makes the step repeatable: if the index was already renamed, recovery passes over it and
  // goes on to the state.
  if (!exists(staged)) return ok();  // renamed before the interruption
  if (::rename(staged.c_str(), live.c_str()) != 0) return fail(errnoText("rename", staged));
  return syncDirectory(parentOf(live));
}

Result<void> removeStaged(const DataPaths& paths) {
  for (const std::string* live : {&paths.state, &paths.index}) {
    if (auto r = removeIfThere(stagedPath(*live)); !r) return r;
    if (auto r = removeIfThere(stagedPath(*live) + ".tmp"); !r) return r;
  }
  return ok();
}

}  // namespace

std::string stagedPath(const std::string& live) { return live + ".restore"; }
std::string journalPath(const DataPaths& paths) { return paths.state + ".restore-journal"; }

Result<void> stageRestore(const DataPaths& paths, std::string_view state, std::string_view index) {
  auto staged = writeFileDurably(stagedPath(paths.index), index);
  if (staged) staged = writeFileDurably(stagedPath(paths.state), state);
  if (!staged) {
    (void)removeStaged(paths);
    return staged;
  }
  return ok();
}

Result<void> installStaged(const DataPaths& paths) {
  // The journal must exist before the first rename; without it, recovery would discard a state
  // still staged beside an already replaced index.
  if (auto journal = writeFileDurably(journalPath(paths), "restore\n"); !journal) {
    (void)removeIfThere(journalPath(paths));
    (void)removeStaged(paths);
    return journal;
  }
  // From here the step is decided: a failure leaves the journal for the next start.
  if (auto r = renameStaged(paths.index); !r) return r;
  if (auto r = renameStaged(paths.state); !r) return r;
  // Removed only after both renames are synced, since it is the sole record that they must be
  // finished.
  if (auto r = removeIfThere(journalPath(paths)); !r) return r;
  return syncDirectory(parentOf(paths.state));
}

Result<bool> recoverInterruptedRestore(const DataPaths& paths) {
  (void)removeIfThere(journalPath(paths) + ".tmp");
  if (!exists(journalPath(paths))) {
    // With no journal, no rename is left half done, so staged files are mere leftovers.
    if (auto r = removeStaged(paths); !r) return std::unexpected(r.error());
    return false;
  }
  if (auto r = renameStaged(paths.index); !r) return std::unexpected(r.error());
  if (auto r = renameStaged(paths.state); !r) return std::unexpected(r.error());
  if (auto r = removeIfThere(journalPath(paths)); !r) return std::unexpected(r.error());
  if (auto r = syncDirectory(parentOf(paths.state)); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace orvane::backup
