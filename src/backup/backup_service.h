// Data safety for the household: consistent backup archives of the state file and the index
// file, dated snapshots in a folder with daily and weekly retention, and a checked restore.
//
// A backup takes the two files as one pair: with the document pipeline's index changes held
// off for a moment (every change that writes both files finishes first), it opens both files
// and lets go again. The files are only ever replaced by rename, so the open descriptors keep
// the bytes of that moment while the archive is written; nothing is locked during the transfer.
//
// Ownership: the service keeps references to the store, the index and the document pipeline
// (all owned by the application record and outliving it).
// Thread-safety: every method may be called from any thread. mu_ guards the snapshot
// bookkeeping; restores are serialised by restore_mu_; the manifest cache has its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/manifest.h"
#include "backup/restore_journal.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/reply.h"
#include "core/timeutil.h"

namespace orvane {
class Store;
namespace rag {
class Index;
class DocumentPipeline;
}  // namespace rag
}  // namespace orvane

namespace orvane::backup {

struct Retention {
  int daily = 7;   // the newest archive of each of the last `daily` days with archives
  int weekly = 4;  // the newest archive of each of the last `weekly` ISO weeks with archives
};

// "7d,4w" (either part may be missing, meaning 0; order free). nullopt when unreadable.
std::optional<Retention> parseRetention(std::string_view text);

struct Settings {
  std::string dir;  // the snapshot folder
  Retention keep;
};

enum class SnapshotKind { Daily, BeforeRestore };

// A snapshot archive in the folder, by its name.
struct SnapshotName {
  std::string name;
  std::string date;  // household date "YYYY-MM-DD"
  std::string time;  // "HHMMSS"
  SnapshotKind kind = SnapshotKind::Daily;
};

// The snapshot of a file name, or nullopt for names the folder does not make (such names are
// never listed, restored or removed).
std::optional<SnapshotName> parseSnapshotName(std::string_view name);

// The names to keep of `snapshots` under the rule: for each of the newest `daily` days, the
// newest archive of the day and every archive taken before a restore that day; for each of the
// newest `weekly` ISO weeks, the newest archive of the week.
std::vector<std::string> snapshotsToKeep(const std::vector<SnapshotName>& snapshots,
                                         Retention keep);

// An archive ready to be written: the pair as it was at one moment.
struct PreparedBackup {
  Manifest manifest;
  std::string manifest_bytes;
  std::string state;  // the state file's bytes
  UniqueFd index;     // the index file as it was opened
  std::int64_t index_size = 0;
  Clock::TimePoint taken;
};

struct SnapshotInfo {
  std::string name;
  std::int64_t size = 0;
  SnapshotKind kind = SnapshotKind::Daily;
  Manifest manifest;
};

class BackupService {
 public:
  using ModelNameFn = std::function<std::string()>;
  // kind, German message; must not be called with a store lock held (it writes the store).
  using ActivityFn = std::function<void(const std::string&, const std::string&)>;
  // Starts a full re-index of the documents in the background.
  using ReindexFn = std::function<void()>;

  BackupService(Store& store, rag::Index& index, rag::DocumentPipeline& documents, DataPaths paths,
                Settings settings, const Clock& clock, Zone zone, ModelNameFn embedding_model,
                ActivityFn activity, ReindexFn reindex);

  // The pair as it is now. Errors: the files cannot be opened or read, the state is unreadable.
  Result<std::shared_ptr<PreparedBackup>> prepare() const;
  // Writes the prepared archive to sink.
  Result<void> write(const PreparedBackup& backup, const ArchiveSink& sink) const;
  // "orvane-sicherung-2026-12-21.tar.gz", dated in the household zone.
  std::string downloadName() const;

  // Writes a snapshot into the folder (through a temporary file, synced, renamed) and applies
  // the retention. Errors: the folder or the file cannot be written (the live files are never
  // touched; a partial archive is removed).
  Result<SnapshotInfo> takeSnapshot(SnapshotKind kind);
  // The snapshots in the folder, newest first; unreadable archives are left out.
  std::vector<SnapshotInfo> listSnapshots() const;

  // Checks an uploaded archive completely, then snapshots the current data, then replaces the
  // state and the index as one step; the running server continues with the restored data.
  // 200 {"ok", "message", "backupCreatedAt", "counts", "chunks", "reindex", "snapshot"};
  // 400 for something that is no archive, 422 for an archive that fails a check, 404 for an
  // unknown snapshot name, 500 when the current data could not be saved first or the files
  // could not be replaced. A refused restore changes nothing.
  Reply restoreArchive(std::string_view data);
  Reply restoreSnapshot(const std::string& name);

  // The store's publish listener: the first change of a new day starts the day's snapshot in
  // the background. Quick: usually one comparison.
  void noteChange();
  // At start-up: a snapshot in the background when the newest is older than a day (or none).
  void startupCheck();

  // The snapshot in the background (when none is running and no retry is pending), e.g. for
  // tests that drive the cycle. Returns at once.
  void snapshotSoon();

  const Settings& settings() const { return settings_; }

 private:
  Result<std::shared_ptr<PreparedBackup>> prepareLocked() const;
  Result<SnapshotInfo> writeSnapshot(const PreparedBackup& backup, SnapshotKind kind);
  void applyRetention();
  Reply restoreChecked(ArchiveContents contents);
  std::string householdDate(Clock::TimePoint t) const;
  void runSnapshotJob();

  Store& store_;
  rag::Index& index_;
  rag::DocumentPipeline& documents_;
  const DataPaths paths_;
  const Settings settings_;
  const Clock& clock_;
  const Zone zone_;
  const ModelNameFn embedding_model_;
  const ActivityFn activity_;
  const ReindexFn reindex_;

  std::mutex restore_mu_;  // one restore at a time

  std::mutex mu_;
  std::string last_snapshot_date_;  // guarded by mu_: household date of the newest snapshot
  bool snapshot_running_ = false;   // guarded by mu_
  bool failure_reported_ = false;   // guarded by mu_: the activity log has the last failure
  Clock::TimePoint retry_after_{};  // guarded by mu_
  std::mutex folder_mu_;            // serialises writing and pruning the folder

  // Manifests of the folder's archives by name, size and time, so a listing reads each once.
  struct CachedManifest {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    Manifest manifest;
  };
  mutable std::mutex cache_mu_;
  mutable std::map<std::string, CachedManifest> manifest_cache_;  // guarded by cache_mu_
};

inline constexpr std::chrono::minutes kSnapshotRetry{10};

}  // namespace orvane::backup
