/*
 * Takes, stores, thins out, lists and restores backups of the state file together with the index
 * file. A backup starts in prepare, which opens both files while index changes are excluded; write
 * then streams the result to a sink, and writeSnapshot uses it to put a file into the backup
 * folder. A restore checks the whole archive first, saves the current data as a snapshot and only
 * then replaces files and memory. Daily snapshots are started by noteChange or startupCheck and
 * run detached, with mu_ guarding their bookkeeping. Locks nest in the order restore_mu_, index
 * exclusion, folder_mu_, mu_; cache_mu_ is taken alone.
 */
#include "backup/backup_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/background.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "rag/index.h"
#include "rag/index_file.h"
#include "rag/ingest.h"
#include "store/store.h"

namespace orvane::backup {
namespace {

constexpr std::string_view kNamePrefix = "orvane-sicherung-";
constexpr std::string_view kNameSuffix = ".tar.gz";
// Stands between the time and the suffix, so parseSnapshotName can strip it and find the same
// 17-character stamp in both kinds of name.
constexpr std::string_view kBeforeRestoreMark = "-vor-wiederherstellung";

// False for an empty text, so a lone unit such as "d" is no valid retention part.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads by explicit offset and leaves the descriptor's position alone. The size is the one taken
// at opening; a file that ends sooner is an error and not a short result.
Result<std::string> readWhole(int fd, std::int64_t size, const std::string& path) {
  std::string out(static_cast<size_t>(size), '\0');
  size_t have = 0;
  while (have < out.size()) {
    ssize_t got = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errnoText("read", path));
    if (got == 0) return fail("read " + path + ": file shorter than its size");
    have += static_cast<size_t>(got);
  }
  return out;
}

// Hashes in 64 KiB pieces so that a large index is never held in memory as a whole. Since pread
// moves no file position, the same descriptor can be read from the start again when the archive is
// written.
Result<std::string> hashFd(int fd, std::int64_t size, const std::string& path) {
  Sha256 hash;
  std::string buffer(1 << 16, '\0');
  std::int64_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<std::int64_t>(buffer.size(), size - offset));
    ssize_t got = ::pread(fd, buffer.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errnoText("read", path));
    if (got == 0) return fail("read " + path + ": file shorter than its size");
    hash.add(std::string_view(buffer.data(), static_cast<size_t>(got)));
    offset += got;
  }
  return hash.hex();
}

// Takes the size from the open descriptor and not from the path, so size and bytes belong to the
// same file even when a writer renames a new one into place in between.
Result<UniqueFd> openForReading(const std::string& path, std::int64_t& size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errnoText("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoText("stat", path));
  size = st.st_size;
  return fd;
}

// Makes a rename in the directory durable; syncing the file alone does not cover its directory
// entry.
Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errnoText("open", dir));
  if (::fsync(fd.get()) != 0) return fail(errnoText("fsync", dir));
  return ok();
}

// "2026-12-21T22:10:05+01:00" -> date and HHMMSS.
std::pair<std::string, std::string> splitStamp(const std::string& stamp) {
  std::string date = stamp.substr(0, 10);
  // Cuts at fixed positions: the example above gives "2026-12-21" and "221005". The stamp must be
  // complete, as substr throws when a position lies beyond the end.
  std::string time = stamp.substr(11, 2) + stamp.substr(14, 2) + stamp.substr(17, 2);
  return {date, time};
}

json::Value countsValue(const RecordCounts& counts) { return json::toValue(counts); }

// ISO week key "YYYY-Www" of a date "YYYY-MM-DD".
std::string isoWeekOf(const std::string& date_text) {
  auto parsed = parseDate(date_text);
  // A text that is no date becomes its own key, and so a group of its own.
  if (!parsed) return date_text;
  date::sys_days day{*parsed};
  // The Thursday of the same ISO week decides the year.
  const unsigned weekday = date::weekday{day}.iso_encoding();  // 1 = Monday
  // For Friday 2027-01-01 the weekday is 5, so this steps back one day to 2026-12-31 and the year
  // becomes 2026.
  date::sys_days thursday = day + date::days{4 - static_cast<int>(weekday)};
  date::year year = date::year_month_day{thursday}.year();
  date::sys_days first_thursday_week = date::sys_days{year / date::January / 1};
  // Week 1 holds the year's first Thursday, which falls on 1 to 7 January, so whole weeks since 1
  // January plus one give the number. 2026-12-31 lies 364 days after 1 January: 364 / 7 + 1 = 53,
  // hence "2026-W53".
  int week = static_cast<int>((thursday - first_thursday_week).count() / 7) + 1;
  return fmt::format("{}-W{:02}", static_cast<int>(year), week);
}

}  // namespace

// Reads comma-separated parts of digits and a unit: "7d, 4w" gives daily 7 and weekly 4, and "7d"
// alone leaves weekly at 0. Units may be in either case, empty parts are skipped and a repeated
// unit overwrites the earlier value. One malformed part rejects the whole text, as does a text
// without a single part.
std::optional<Retention> parseRetention(std::string_view text) {
  Retention r{0, 0};
  bool any = false;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(part.back())));
    std::string_view digits = part.substr(0, part.size() - 1);
    // At most four digits keeps the value at 9999 or below, so stoi cannot overflow.
    if (!allDigits(digits) || digits.size() > 4 || (unit != 'd' && unit != 'w'))
      return std::nullopt;
    (unit == 'd' ? r.daily : r.weekly) = std::stoi(std::string(digits));
    any = true;
  }
  if (!any) return std::nullopt;
  return r;
}

// Decides which files of the folder count as snapshots at all: listing, retention and restoring by
// name go through it, and a file it rejects is neither shown nor deleted.
std::optional<SnapshotName> parseSnapshotName(std::string_view name) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return std::nullopt;
  // The lengths cannot underflow: the suffix begins with a dot and the prefix contains none, so
  // the two never overlap in a name that passed the test above.
  std::string_view rest =
      name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameSuffix.size());
  SnapshotName out;
  if (rest.ends_with(kBeforeRestoreMark)) {
    out.kind = SnapshotKind::BeforeRestore;
    rest.remove_suffix(kBeforeRestoreMark.size());
  }
  // YYYY-MM-DD-HHMMSS
  if (rest.size() != 17 || rest[4] != '-' || rest[7] != '-' || rest[10] != '-') return std::nullopt;
  if (!allDigits(rest.substr(0, 4)) || !allDigits(rest.substr(5, 2)) ||
      !allDigits(rest.substr(8, 2)) || !allDigits(rest.substr(11, 6))) {
    return std::nullopt;
  }
  out.name = std::string(name);
  out.date = std::string(rest.substr(0, 10));
  out.time = std::string(rest.substr(11, 6));
  // Digits in the right places can still be no date, such as month 13.
  if (!parseDate(out.date)) return std::nullopt;
  return out;
}

// Keeps the union of two rules and returns the names in ascending order. With daily 1 and weekly
// 2, and snapshots of 2026-12-21, 12-20, 12-19 and 12-13, the first stays by both rules and 12-20
// as the newest of week 51. 12-19 is dropped as an older one of that week, and 12-13 because week
// 50 is the third.
std::vector<std::string> snapshotsToKeep(const std::vector<SnapshotName>& snapshots,
                                         Retention keep) {
  std::vector<const SnapshotName*> sorted;
  for (const auto& s : snapshots) sorted.push_back(&s);
  // Newest first; at equal times the daily one first (it is the day's newest "regular" one).
  std::sort(sorted.begin(), sorted.end(), [](const SnapshotName* a, const SnapshotName* b) {
    if (a->date != b->date) return a->date > b->date;
    if (a->time != b->time) return a->time > b->time;
    // A dot sorts after a hyphen, so of two names with the same stamp the one without the mark is
    // the greater and comes first.
    return a->name > b->name;
  });
  std::set<std::string> kept;
  std::vector<std::string> days, weeks;
  std::set<std::string> day_has_newest;
  for (const SnapshotName* s : sorted) {
    // Only dates that have a snapshot are counted, so days without one use up none of the daily
    // allowance.
    if (days.empty() || days.back() != s->date) {
      if (std::find(days.begin(), days.end(), s->date) == days.end()) days.push_back(s->date);
    }
    const bool day_kept =
        static_cast<int>(std::find(days.begin(), days.end(), s->date) - days.begin()) < keep.daily;
    if (day_kept) {
      // Within the kept days each snapshot made before a restore stays, whereas of the regular
      // ones only the day's newest does.
      if (s->kind == SnapshotKind::BeforeRestore) {
        kept.insert(s->name);
      } else if (day_has_newest.insert(s->date).second) {
        kept.insert(s->name);
      }
    }
    const std::string week = isoWeekOf(s->date);
    if (std::find(weeks.begin(), weeks.end(), week) == weeks.end()) {
      weeks.push_back(week);
      // The first snapshot met in a week is its newest, of whichever kind. Later ones of that week
      // are not considered by this rule.
      if (static_cast<int>(weeks.size()) <= keep.weekly) kept.insert(s->name);
    }
  }
  // The set hands the names over sorted, which the binary search in applyRetention depends on.
  return {kept.begin(), kept.end()};
}

BackupService::BackupService(Store& store, rag::Index& index, rag::DocumentPipeline& documents,
                             DataPaths paths, Settings settings, const Clock& clock, Zone zone,
                             ModelNameFn embedding_model, ActivityFn activity, ReindexFn reindex)
    : store_(store),
      index_(index),
      documents_(documents),
      paths_(std::move(paths)),
      settings_(std::move(settings)),
      clock_(clock),
      zone_(zone),
      embedding_model_(std::move(embedding_model)),
      activity_(std::move(activity)),
      reindex_(std::move(reindex)) {}

std::string BackupService::householdDate(Clock::TimePoint t) const {
  return splitStamp(formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t), zone_))
      .first;
}

// Carries the date without a time, so parseSnapshotName does not accept it: a download copied into
// the backup folder is neither listed nor thinned out.
std::string BackupService::downloadName() const {
  return fmt::format("{}{}{}", kNamePrefix, householdDate(clock_.Now()), kNameSuffix);
}

// Holds the exclusion only while the backup is prepared. The slow compression in write happens
// after it is released.
Result<std::shared_ptr<PreparedBackup>> BackupService::prepare() const {
  auto pair = documents_.excludeIndexChanges();
  return prepareLocked();
}

// The caller must hold the exclusion of index changes. restoreChecked calls this directly because
// it already holds it and keeps it until the replacement is done.
Result<std::shared_ptr<PreparedBackup>> BackupService::prepareLocked() const {
  auto out = std::make_shared<PreparedBackup>();
  std::int64_t state_size = 0;
  auto state_fd = openForReading(paths_.state, state_size);
  if (!state_fd) return std::unexpected(state_fd.error());
  // Both files are opened and the chunks counted under the same exclusion, so the index file and
  // the count describe one moment.
  auto index_fd = openForReading(paths_.index, out->index_size);
  if (!index_fd) return std::unexpected(index_fd.error());
  out->index = std::move(*index_fd);
  const std::int64_t chunks = static_cast<std::int64_t>(index_.Count());
  out->taken = clock_.Now();
  // From here the descriptors hold the pair; the rest needs no lock (the caller may let go).

  auto state = readWhole(state_fd->get(), state_size, paths_.state);
  if (!state) return std::unexpected(state.error());
  out->state = std::move(*state);
  State decoded;
  if (!out->state.empty()) {
    // Decoding serves the record counts and also stops a backup whose state could not be read
    // back.
    if (auto r = json::decodeAll(out->state, decoded); !r) {
      return fail("Zustandsdatei unlesbar: " + r.error().message);
    }
  }
  // The index stays on disk; the prepared backup keeps its descriptor, and only hash and size are
  // needed for the manifest.
  auto index_hash = hashFd(out->index.get(), out->index_size, paths_.index);
  if (!index_hash) return std::unexpected(index_hash.error());

  Manifest& m = out->manifest;
  m.Product = std::string(kProductName);
  m.ProductVersion = std::string(kProductVersion);
  m.CreatedAt =
      formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(out->taken), zone_);
  m.Files = {BackupFile{std::string(kStateEntry), static_cast<std::int64_t>(out->state.size()),
                        sha256Hex(out->state)},
             BackupFile{std::string(kIndexEntry), out->index_size, *index_hash}};
  m.Counts = countRecords(decoded);
  m.Index = IndexInfo{chunks, embedding_model_ ? embedding_model_() : ""};
  out->manifest_bytes = json::encode(m, json::Indent::Pretty);
  return out;
}

Result<void> BackupService::write(const PreparedBackup& backup, const ArchiveSink& sink) const {
  // The manifest leads because the reader insists on it. The views and the descriptor are borrowed
  // from backup, which must live until the writing ends.
  const ArchiveSource entries[] = {
      ArchiveSource{kManifestEntry, backup.manifest_bytes},
      ArchiveSource{kStateEntry, backup.state},
      ArchiveSource{kIndexEntry, {}, backup.index.get(), backup.index_size},
  };
  return writeArchive(entries, Clock::TimePoint::clock::to_time_t(backup.taken), sink);
}

Result<SnapshotInfo> BackupService::takeSnapshot(SnapshotKind kind) {
  auto prepared = prepare();
  if (!prepared) return std::unexpected(prepared.error());
  return writeSnapshot(**prepared, kind);
}

// Builds the archive in a temporary file and gives it its final name only once it is complete and
// synced, so an interrupted run leaves no partial snapshot under a valid name. folder_mu_ keeps
// writers and retention from working in the folder at the same time.
Result<SnapshotInfo> BackupService::writeSnapshot(const PreparedBackup& backup, SnapshotKind kind) {
  std::lock_guard folder(folder_mu_);
  if (auto made = makeDirectories(settings_.dir); !made) return std::unexpected(made.error());
  auto [date, time] = splitStamp(backup.manifest.CreatedAt);
  std::string name =
      fmt::format("{}{}-{}{}{}", kNamePrefix, date, time,
                  kind == SnapshotKind::BeforeRestore ? kBeforeRestoreMark : "", kNameSuffix);
  const std::string path = settings_.dir + "/" + name;
  // With this ending the file fails parseSnapshotName, so an unfinished one is not listed or
  // counted by retention.
  const std::string temp = path + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(errnoText("open", temp));
  Result<void> io_error = ok();
  std::int64_t size = 0;
  auto written = write(backup, [&](std::string_view piece) {
    if (auto w = writeAll(fd.get(), piece, temp); !w) {
      io_error = w;
      return false;
    }
    size += static_cast<std::int64_t>(piece.size());
    return true;
  });
  // A failed disk write makes the sink return false, which writeArchive reports as an abort. The
  // stored error replaces that with the actual cause.
  if (!io_error) written = io_error;
  // The order matters: contents reach the disk before the rename, and the directory is synced
  // after it. Each step runs only if the ones before it succeeded.
  if (written && ::fsync(fd.get()) != 0) written = fail(errnoText("fsync", temp));
  if (written) written = fd.close(temp);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0)
    written = fail(errnoText("rename", temp));
  if (written) written = syncDir(settings_.dir);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  {
    std::lock_guard lock(mu_);
    // Dates in this form sort chronologically as text, and the maximum keeps the date from moving
    // back. A snapshot made before a restore counts for its day too.
    last_snapshot_date_ = std::max(last_snapshot_date_, date);
  }
  applyRetention();
  return SnapshotInfo{name, size, kind, backup.manifest};
}

// Expects folder_mu_ to be held, as writeSnapshot does. A folder that cannot be opened yields no
// names, so nothing is deleted.
void BackupService::applyRetention() {
  std::vector<SnapshotName> present;
  if (DIR* dir = ::opendir(settings_.dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (auto s = parseSnapshotName(e->d_name)) present.push_back(*s);
    }
    ::closedir(dir);
  }
  std::vector<std::string> keep = snapshotsToKeep(present, settings_.keep);
  for (const auto& s : present) {
    if (std::binary_search(keep.begin(), keep.end(), s.name)) continue;
    const std::string path = settings_.dir + "/" + s.name;
    // A failed deletion is only logged: the new snapshot is already in place, and the next run
    // will consider the old file again.
    if (::unlink(path.c_str()) != 0)
      logf("Sicherung {} nicht gelöscht: {}", s.name, errnoText("remove", path));
  }
}

// Returns the snapshots newest first. Manifests are cached by name and read again only when size
// or modification time has changed, as each reading opens an archive.
std::vector<SnapshotInfo> BackupService::listSnapshots() const {
  std::vector<SnapshotInfo> out;
  std::vector<SnapshotName> present;
  if (DIR* dir = ::opendir(settings_.dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (auto s = parseSnapshotName(e->d_name)) present.push_back(*s);
    }
    ::closedir(dir);
  }
  std::lock_guard lock(cache_mu_);
  std::map<std::string, CachedManifest> still;
  for (const auto& s : present) {
    const std::string path = settings_.dir + "/" + s.name;
    struct stat st {};
    // Also covers a file that retention removed after the directory was read, since this method
    // does not take folder_mu_.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto cached = manifest_cache_.find(s.name);
    if (cached == manifest_cache_.end() || cached->second.size != st.st_size ||
        cached->second.mtime != st.st_mtime) {
      auto manifest = readManifestFile(path);
      // An archive whose manifest cannot be read is left out of the list and of the cache, so the
      // next listing tries it again.
      if (!manifest) continue;
      still[s.name] = CachedManifest{st.st_size, st.st_mtime, std::move(*manifest)};
    } else {
      still[s.name] = cached->second;
    }
    out.push_back(SnapshotInfo{s.name, st.st_size, s.kind, still[s.name].manifest});
  }
  // The new map holds only files found this time, which drops the entries of deleted snapshots.
  manifest_cache_ = std::move(still);
  std::sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    // Dereferenced without a test because each name in the list has already been parsed
    // successfully above.
    auto pa = parseSnapshotName(a.name), pb = parseSnapshotName(b.name);
    return std::tie(pa->date, pa->time, a.name) > std::tie(pb->date, pb->time, b.name);
  });
  return out;
}

Reply BackupService::restoreArchive(std::string_view data) {
  auto contents = readArchive(data);
  if (!contents) {
    // The status hangs on the wording used in archive.cpp: data that is no archive gives 400, an
    // archive with unacceptable contents 422. A change to that sentence must be made in both
    // places.
    const bool no_archive = contents.error().message.starts_with("Keine lesbare Sicherung");
    return Reply::error(no_archive ? 400 : 422,
                        "Wiederherstellung abgelehnt: " + contents.error().message);
  }
  return restoreChecked(std::move(*contents));
}

Reply BackupService::restoreSnapshot(const std::string& name) {
  auto parsed = parseSnapshotName(name);
  const std::string path = settings_.dir + "/" + name;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder is answered like a missing
  // snapshot.
  if (!parsed || name.find('/') != std::string::npos || ::lstat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Reply::error(404, "Sicherung nicht gefunden: „" + name + "“");
  }
  auto contents = readArchiveFile(path);
  if (!contents)
    return Reply::error(422, "Wiederherstellung abgelehnt: " + contents.error().message);
  return restoreChecked(std::move(*contents));
}

// Everything up to the lock works on the archive's own data and can refuse with 422 while the
// running data is untouched. Failures after it answer with 500.
Reply BackupService::restoreChecked(ArchiveContents contents) {
  auto refuse = [](const std::string& why) {
    return Reply::error(422, "Wiederherstellung abgelehnt: " + why);
  };
  State state;
  if (contents.state.empty()) return refuse("die Zustandsdatei ist leer");
  if (auto r = json::decodeAll(contents.state, state); !r) {
    return refuse("Zustandsdatei ungültig: " + r.error().message);
  }
  normalizeState(state);
  const RecordCounts counts = countRecords(state);
  // Comparing the encoded text covers the encoded fields at once, so a count added to the record's
  // JSON is compared without a change here.
  if (json::encode(counts) != json::encode(contents.manifest.Counts)) {
    return refuse("die Zustandsdatei passt nicht zu den Zählungen des Manifests");
  }
  std::vector<rag::Chunk> chunks;
  if (!contents.index.empty()) {
    auto decoded = rag::decodeIndexFile(contents.index);
    if (!decoded) return refuse("Index ungültig: " + decoded.error().message);
    chunks = std::move(*decoded);
  }
  // An empty index file leaves the list empty and passes only if the manifest states 0 chunks.
  if (static_cast<std::int64_t>(chunks.size()) != contents.manifest.Index.Chunks) {
    return refuse("der Index passt nicht zur Zahl der Abschnitte im Manifest");
  }
  const std::string current_model = embedding_model_ ? embedding_model_() : "";
  // Vectors of different embedding models cannot be compared, so a known change of model calls for
  // new ones. An unknown name on either side does not. This is decided now because chunks is moved
  // into the index further down.
  const bool reindex = !chunks.empty() && !current_model.empty() &&
                       !contents.manifest.Index.EmbeddingModel.empty() &&
                       current_model != contents.manifest.Index.EmbeddingModel;

  // Held to the end of the method, so a second restore waits until this one has finished
  // completely.
  std::lock_guard one_restore(restore_mu_);
  std::string before_name;
  {
    // Spans snapshot, staging and replacement, so no document change can slip in after the
    // snapshot and be lost with the old data.
    auto pair = documents_.excludeIndexChanges();
    auto before = prepareLocked();
    if (!before) {
      return Reply::error(500,
                          "Wiederherstellung abgebrochen: die aktuellen Daten konnten nicht "
                          "gesichert werden: " +
                              before.error().message);
    }
    // Must succeed before anything is staged: it is the way back if the restored data turns out to
    // be the wrong choice.
    auto snapshot = writeSnapshot(**before, SnapshotKind::BeforeRestore);
    if (!snapshot) {
      return Reply::error(500,
                          "Wiederherstellung abgebrochen: die aktuellen Daten konnten nicht "
                          "gesichert werden: " +
                              snapshot.error().message);
    }
    before_name = snapshot->name;
    if (auto staged = stageRestore(paths_, contents.state, contents.index); !staged) {
      return Reply::error(500, "Wiederherstellung fehlgeschlagen: " + staged.error().message);
    }
    Result<void> index_installed = ok();
    // The swap of the files runs as a callback of Replace and hands its result back, so the store
    // learns of a failed swap.
    auto replaced = store_.Replace(std::move(state), [&]() -> Result<void> {
      auto installed = installStaged(paths_);
      // Once the index file is the new one, memory follows it, also when the state's rename
      // failed after it (the journal then completes the pair at the next start).
      if (installed || !::access(journalPath(paths_).c_str(), F_OK)) {
        // access gives 0 when the journal exists, so the negation means that it is present. With
        // neither a success nor a journal, memory keeps the old chunks.
        index_installed = index_.Install(std::move(chunks));
      }
      return installed;
    });
    if (!replaced) {
      return Reply::error(500, "Wiederherstellung fehlgeschlagen: " + replaced.error().message);
    }
  }
  // Runs after the exclusion was released at the end of the block above.
  if (reindex && reindex_) reindex_();

  const std::string when = contents.manifest.CreatedAt;
  // Rearranges the stamp by position: "2026-12-21T22:10:05+01:00" becomes "21.12.2026 22:10". A
  // stamp of fewer than 16 characters is shown as it is, since the cuts would run past its end.
  std::string message = fmt::format(
      "Sicherung vom {} wiederhergestellt: {}",
      when.size() >= 16 ? fmt::format("{}.{}.{} {}", when.substr(8, 2), when.substr(5, 2),
                                      when.substr(0, 4), when.substr(11, 5))
                        : when,
      describeCounts(counts));
  if (reindex) {
    message += fmt::format(". Die Dokumente werden neu indexiert (Einbettungsmodell {} statt {})",
                           current_model, contents.manifest.Index.EmbeddingModel);
  }
  message += ".";
  if (activity_) activity_("backup", message);
  return Reply::json(json::Value{{"ok", true},
                                 {"message", message},
                                 {"backupCreatedAt", when},
                                 {"counts", countsValue(counts)},
                                 {"chunks", contents.manifest.Index.Chunks},
                                 {"reindex", reindex},
                                 {"snapshot", before_name}});
}

// Requests the day's first snapshot. Once a snapshot carries today's household date, further calls
// that day end at the comparison, so it is cheap to call often.
void BackupService::noteChange() {
  const Clock::TimePoint now = clock_.Now();
  const std::string today = householdDate(now);
  {
    std::lock_guard lock(mu_);
    if (last_snapshot_date_ >= today) return;
  }
  snapshotSoon();
}

// Takes over the newest snapshot's date after a start, so that noteChange does not repeat today's.
// With a snapshot from yesterday at 23:00 and a start at 08:00 nothing happens here, as it is 9
// hours old, but the first change of the day still brings a new one.
void BackupService::startupCheck() {
  std::vector<SnapshotInfo> present = listSnapshots();
  const Clock::TimePoint now = clock_.Now();
  if (!present.empty()) {
    auto newest = parseRFC3339(present.front().manifest.CreatedAt);
    auto parsed = parseSnapshotName(present.front().name);
    {
      std::lock_guard lock(mu_);
      if (parsed) last_snapshot_date_ = std::max(last_snapshot_date_, parsed->date);
    }
    // A creation time that cannot be parsed does not count as recent, so a snapshot is requested.
    if (newest && now - newest->instant < std::chrono::hours(24)) return;
  }
  snapshotSoon();
}

void BackupService::snapshotSoon() {
  {
    std::lock_guard lock(mu_);
    if (snapshot_running_ || clock_.Now() < retry_after_) return;
    // Set under the lock before the job starts, so two triggers close together cannot both start
    // one. The job uses this object from its own thread, so the service must outlive it.
    snapshot_running_ = true;
  }
  runDetached("Tägliche Sicherung", [this] { runSnapshotJob(); });
}

// Logs each failure but files a warning only for the first in a row; a success arms the warning
// again.
void BackupService::runSnapshotJob() {
  auto taken = takeSnapshot(SnapshotKind::Daily);
  bool report = false;
  {
    std::lock_guard lock(mu_);
    snapshot_running_ = false;
    if (taken) {
      failure_reported_ = false;
      retry_after_ = {};
    } else {
      // Until this time snapshotSoon turns triggers away, so a full disk, for instance, does not
      // bring a new attempt with each change.
      retry_after_ = clock_.Now() + kSnapshotRetry;
      report = !failure_reported_;
      failure_reported_ = true;
    }
  }
  if (!taken) {
    logf("Tägliche Sicherung fehlgeschlagen: {}", taken.error().message);
    // Called after mu_ is released, so a callback that leads to noteChange can take the lock. The
    // ten minutes in the text are written out and have to be changed together with kSnapshotRetry.
    if (report && activity_) {
      activity_("warning", "Tägliche Sicherung fehlgeschlagen: " + taken.error().message +
                               ". Neuer Versuch in 10 Minuten.");
    }
  }
}

}  // namespace orvane::backup
