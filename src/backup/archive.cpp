/*
 * Streams backup entries through libarchive into a caller's sink and parses an archive back under
 * strict checks. On the way out, writeArchive declares each entry, writeEntryData feeds its bytes,
 * and libarchive hands finished pieces to writePiece, which passes them to the sink and records a
 * refusal in SinkState. On the way in, the three readers get a handle from newReader and share
 * readOpened, which tests names, types, sizes and checksums. The manifest has to come first
 * because the later entries are compared with it as they arrive.
 */
#include "backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "core/json.h"
#include "core/strings.h"

namespace orvane::backup {
namespace {

// 64 KiB, used both for copying a descriptor into an archive and as the block size for reading an
// archive file.
constexpr size_t kPieceBytes = 1 << 16;

struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Handed to libarchive as client data. The flag stopped tells a sink that refused a piece from a
// failure inside libarchive, which would otherwise look alike to writeArchive.
struct SinkState {
  const ArchiveSink* sink;
  bool stopped = false;
};

// Reports the full length on success, since libarchive takes a smaller count for a partial write.
// A negative result makes it give up the archive.
la_ssize_t writePiece(struct archive*, void* client, const void* buffer, size_t length) {
  auto* state = static_cast<SinkState*>(client);
  if (!(*state->sink)(std::string_view(static_cast<const char*>(buffer), length))) {
    state->stopped = true;
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

// Returns a copy because the text belongs to the handle and goes away with it.
std::string archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unbekannter Fehler";
}

Result<void> writeEntryData(struct archive* a, const ArchiveSource& source) {
  if (source.fd < 0) {
    if (archive_write_data(a, source.bytes.data(), source.bytes.size()) < 0) {
      return fail(archiveError(a));
    }
    return ok();
  }
  std::string buffer(kPieceBytes, '\0');
  std::int64_t offset = 0;
  while (offset < source.size) {
    // The last piece is cut to what is left: a source of 150,000 bytes is read as 65,536, 65,536
    // and 18,928. Bytes appended to the file after its size was taken are not read.
    size_t want = static_cast<size_t>(std::min<std::int64_t>(kPieceBytes, source.size - offset));
    ssize_t got = ::pread(source.fd, buffer.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    // End of file counts as an error here, because the header already written promises source.size
    // bytes.
    if (got <= 0) return fail(fmt::format("{} konnte nicht gelesen werden", source.name));
    if (archive_write_data(a, buffer.data(), static_cast<size_t>(got)) < 0) {
      return fail(archiveError(a));
    }
    offset += got;
  }
  return ok();
}

std::string inQuotes(std::string_view name) { return "„" + std::string(name) + "“"; }

// Reads the current entry's data (at most `size` bytes, as declared).
Result<std::string> readEntryData(struct archive* a, std::int64_t size, std::string_view name) {
  std::string out;
  // Allocates the declared size at once, so the caller must have held it against the entry's limit
  // before.
  out.resize(static_cast<size_t>(size));
  size_t have = 0;
  while (have < out.size()) {
    la_ssize_t got = archive_read_data(a, out.data() + have, out.size() - have);
    if (got < 0) return fail("Archiv beschädigt bei " + inQuotes(name) + ": " + archiveError(a));
    // A zero means the entry has no more data. The comparison after the loop turns an early end
    // into an error.
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have != out.size())
    return fail("Archiv unvollständig: " + inQuotes(name) + " ist abgeschnitten");
  return out;
}

// Serves as the list of permitted names too: -1 marks a name that readOpened refuses. The match is
// exact, so a name with a leading "./" is refused as well.
std::int64_t limitFor(std::string_view name) {
  if (name == kManifestEntry) return kMaxManifestBytes;
  if (name == kStateEntry) return kMaxStateBytes;
  if (name == kIndexEntry) return kMaxIndexBytes;
  return -1;
}

// AfterManifest ends the reading at the first entry, so a listing need not decompress the state
// and the index.
enum class Stop { AfterManifest, AtEnd };

Result<ArchiveContents> readOpened(struct archive* a, Stop stop) {
  ArchiveContents out;
  bool seen_manifest = false, seen_state = false, seen_index = false;
  struct archive_entry* entry = nullptr;
  for (;;) {
    // The entry belongs to the reader and is reused by the next call, so name and size are copied
    // out of it. A warning still leaves a usable header and is let through.
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail("Keine lesbare Sicherung (tar.gz erwartet): " + archiveError(a));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    std::int64_t limit = limitFor(name);
    if (limit < 0) return fail("Unerwarteter Eintrag im Archiv: " + inQuotes(name));
    // A hard link can be reported with the type of a regular file, so the link targets are tested
    // besides the type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return fail("Eintrag " + inQuotes(name) + " ist keine gewöhnliche Datei");
    }
    if (!archive_entry_size_is_set(entry)) return fail("Eintrag " + inQuotes(name) + " ohne Größe");
    std::int64_t size = archive_entry_size(entry);
    // Tested before any data is read: a manifest declared as 1,048,577 bytes is refused without
    // reserving memory for it, one of 1,048,576 bytes passes.
    if (size < 0 || size > limit) {
      return fail(fmt::format("Eintrag {} ist zu groß ({} Bytes, höchstens {})", inQuotes(name),
                              size, limit));
    }
    // The last branch can only mean the index, because limitFor has already turned other names
    // away.
    bool& seen = name == kManifestEntry ? seen_manifest
                 : name == kStateEntry  ? seen_state
                                        : seen_index;
    if (seen) return fail("Eintrag " + inQuotes(name) + " kommt doppelt vor");
    seen = true;
    // Works only after the flag was set above: the manifest passes its own test, while a state or
    // index entry ahead of it fails.
    if (!seen_manifest) return fail("Das Manifest muss der erste Eintrag sein");
    auto data = readEntryData(a, size, name);
    if (!data) return std::unexpected(data.error());
    if (name == kManifestEntry) {
      if (auto decoded = json::decodeAll(*data, out.manifest); !decoded) {
        return fail("Manifest ungültig: " + decoded.error().message);
      }
      if (out.manifest.Format != kManifestFormat) {
        return fail(fmt::format("Unbekanntes Sicherungsformat {}", out.manifest.Format));
      }
      if (stop == Stop::AfterManifest) return out;
      continue;
    }
    const BackupFile* described = findFile(out.manifest, name);
    if (!described) return fail("Das Manifest nennt " + inQuotes(name) + " nicht");
    // The size comes from the tar header and the hash from the bytes read, so both have to agree
    // with the manifest before the data is kept.
    if (described->Size != size || described->SHA256 != sha256Hex(*data)) {
      return fail("Prüfsumme stimmt nicht: " + inQuotes(name) +
                  " wurde verändert oder ist beschädigt");
    }
    (name == kStateEntry ? out.state : out.index) = std::move(*data);
  }
  if (!seen_manifest) return fail("Datei fehlt im Archiv: " + inQuotes(kManifestEntry));
  // Together with the refusal of duplicates and unknown names this leaves exactly three entries.
  if (stop == Stop::AtEnd) {
    if (!seen_state) return fail("Datei fehlt im Archiv: " + inQuotes(kStateEntry));
    if (!seen_index) return fail("Datei fehlt im Archiv: " + inQuotes(kIndexEntry));
  }
  return out;
}

// Only tar, with gzip as the compression, is enabled; a zip file, for example, is not recognised
// and the reading fails.
std::unique_ptr<struct archive, ArchiveReadDeleter> newReader() {
  std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

}  // namespace

Result<void> writeArchive(std::span<const ArchiveSource> entries, std::time_t mtime,
                          const ArchiveSink& sink) {
  std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
  SinkState state{&sink};
  // Level 1: embeddings in decimal text compress nearly as well as at the default level in a
  // quarter of the time (a 75 MB index: 33.5 MB in 1.8 s against 29.8 MB in 7 s).
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1") != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &state, nullptr, writePiece, nullptr) != ARCHIVE_OK) {
    return fail("Archiv: " + archiveError(a.get()));
  }
  for (const auto& source : entries) {
    std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
    std::string name(source.name);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    // The tar header precedes the data, so the size must be known here and writeEntryData must
    // deliver exactly that many bytes.
    archive_entry_set_size(
        entry.get(), source.fd < 0 ? static_cast<la_int64_t>(source.bytes.size()) : source.size);
    archive_entry_set_mtime(entry.get(), mtime, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      // Compressed output is buffered, so a refusal by the sink can surface at a later header,
      // data or close call than the piece it concerns. Each of these places therefore looks at
      // stopped first.
      if (state.stopped) return fail("Sicherung abgebrochen");
      return fail("Archiv: " + archiveError(a.get()));
    }
    if (auto written = writeEntryData(a.get(), source); !written) {
      if (state.stopped) return fail("Sicherung abgebrochen");
      return written;
    }
  }
  // Closing flushes the end of the tar and gzip streams to the sink, so an archive is complete
  // only after this succeeds.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    if (state.stopped) return fail("Sicherung abgebrochen");
    return fail("Archiv: " + archiveError(a.get()));
  }
  return ok();
}

// libarchive reads straight from data without copying it, so the bytes must stay valid until the
// call returns.
Result<ArchiveContents> readArchive(std::string_view data) {
  auto a = newReader();
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail("Keine lesbare Sicherung (tar.gz erwartet): " + archiveError(a.get()));
  }
  return readOpened(a.get(), Stop::AtEnd);
}

Result<ArchiveContents> readArchiveFile(const std::string& path) {
  auto a = newReader();
  if (archive_read_open_filename(a.get(), path.c_str(), kPieceBytes) != ARCHIVE_OK) {
    return fail("Sicherung nicht lesbar: " + archiveError(a.get()));
  }
  return readOpened(a.get(), Stop::AtEnd);
}

// The checksums of the state and the index are not compared here; only the full readers do that.
Result<Manifest> readManifestFile(const std::string& path) {
  auto a = newReader();
  if (archive_read_open_filename(a.get(), path.c_str(), kPieceBytes) != ARCHIVE_OK) {
    return fail("Sicherung nicht lesbar: " + archiveError(a.get()));
  }
  auto contents = readOpened(a.get(), Stop::AfterManifest);
  if (!contents) return std::unexpected(contents.error());
  return std::move(contents->manifest);
}

}  // namespace orvane::backup
