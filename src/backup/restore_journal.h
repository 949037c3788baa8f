// Replacing the state file and the index file as one step. A restore stages both new files
// beside the live ones ("<path>.restore"), then, with every writer held off, writes a journal
// ("<state path>.restore-journal") and renames the staged files into place. A crash before the
// journal is durable leaves the old pair (the staged files are removed at the next start); a
// crash after it is completed at the next start, before either file is opened, by renaming the
// staged files that are still there: the new pair. Either way never a mixed pair.
// Functions over the file system; callers keep every writer of the two files away.
#pragma once

#include <string>

#include "core/error.h"

namespace orvane::backup {

struct DataPaths {
  std::string state;  // the state file
  std::string index;  // the index file
};

std::string stagedPath(const std::string& live);
std::string journalPath(const DataPaths& paths);

// Writes both staged files durably. On error nothing live has changed (the staged files are
// removed again).
Result<void> stageRestore(const DataPaths& paths, std::string_view state, std::string_view index);

// Journal, both renames, the journal removed: the new pair is live. An error before the journal
// is durable leaves the old pair (staged files removed); an error after it leaves the journal,
// so that the next start completes the step.
Result<void> installStaged(const DataPaths& paths);

// At start-up, before the files are opened: completes a restore whose journal is there, or
// removes staged files of one that never got that far. Returns true when a restore was
// completed. Errors: a rename or removal that failed (start-up should stop: the pair would be
// mixed).
Result<bool> recoverInterruptedRestore(const DataPaths& paths);

}  // namespace orvane::backup
