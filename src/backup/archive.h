// The backup archive: a gzip-compressed tar (pax) with three regular files, the manifest first,
// then the state file and the index file. Written and read with libarchive; the reader accepts
// nothing else (no other names, no links or folders, no size beyond the limits), so an archive
// that passes it can be restored without further path or size checks.
// Pure functions over their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backup/manifest.h"
#include "core/error.h"

namespace orvane::backup {

inline constexpr std::int64_t kMaxManifestBytes = 1 << 20;
inline constexpr std::int64_t kMaxStateBytes = std::int64_t{256} << 20;
inline constexpr std::int64_t kMaxIndexBytes = std::int64_t{1} << 30;

// One file of an archive: its bytes in memory, or `size` bytes read from the start of the open
// descriptor `fd` (which a writer replaces by rename, so the bytes stay those of the moment it
// was opened).
struct ArchiveSource {
  std::string_view name;
  std::string_view bytes;
  int fd = -1;
  std::int64_t size = 0;
};

// Receives the archive piece by piece; false stops the writing (the client went away).
using ArchiveSink = std::function<bool(std::string_view piece)>;

// Writes the entries in order, each a regular file with mode 0600 and time mtime. Errors:
// libarchive's, a read error of a source, a source shorter than its size, or the sink stopping
// ("Sicherung abgebrochen").
Result<void> writeArchive(std::span<const ArchiveSource> entries, std::time_t mtime,
                          const ArchiveSink& sink);

// What a checked archive holds.
struct ArchiveContents {
  Manifest manifest;
  std::string state;  // the state file's bytes
  std::string index;  // the index file's bytes
};

// Reads and checks an archive, from memory or from a file: exactly the three entries, regular
// files, each within its limit, the manifest first and of the known format, each file's size
// and SHA-256 as the manifest says. Errors are German sentences naming the reason.
Result<ArchiveContents> readArchive(std::string_view data);
Result<ArchiveContents> readArchiveFile(const std::string& path);
// Only the manifest (the first entry) of an archive file, for listings.
Result<Manifest> readManifestFile(const std::string& path);

}  // namespace orvane::backup
