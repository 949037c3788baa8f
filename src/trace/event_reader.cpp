#include "trace/event_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace orvane::tracing {

namespace {

constexpr size_t kScanChunk = 64 * 1024;
// Selected events lie mostly back to back; reading ahead this much serves many of them per call.
constexpr size_t kReadAhead = 1 << 20;

// Reads up to size bytes at offset; returns the number read (short only at the end of the file).
size_t readAt(int fd, char* out, size_t size, std::uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

struct EventSelection::File {
  int fd = -1;
  explicit File(int f) : fd(f) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

EventSelection EventSelection::Select(const Logger& log, int limit) {
  EventSelection selection;
  for (const auto& path : log.eventFiles()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    selection.files_.push_back(std::make_shared<File>(fd));
    selection.scan(static_cast<std::uint32_t>(selection.files_.size() - 1), limit);
  }
  return selection;
}

// Line by line as Logger::Events reads: a trailing "\r" is not part of the event, empty and
// invalid lines are skipped, a line over kMaxLineBytes ends the file, and a last line without
// its newline counts when it is valid JSON.
void EventSelection::scan(std::uint32_t file, int limit) {
  const int fd = files_[file]->fd;
  std::string pending;
  std::uint64_t pending_offset = 0;  // file offset of pending[0]
  std::string chunk(kScanChunk, '\0');
  auto keep = [&](size_t start, size_t length) {
    std::string_view line(pending.data() + start, length);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || !json::Value::accept(line)) return;
    spans_.push_back(Span{file, static_cast<std::uint32_t>(line.size()), pending_offset + start});
    if (limit > 0 && spans_.size() > static_cast<size_t>(limit)) spans_.pop_front();
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLineBytes) return;
      keep(start, nl - start);
      start = nl + 1;
    }
    pending.erase(0, start);
    pending_offset += start;
    if (pending.size() > kMaxLineBytes) return;
  }
  keep(0, pending.size());
}

bool EventSelection::forEach(const EventSink& emit) const {
  std::string buffer;
  std::uint32_t buffer_file = 0;
  std::uint64_t buffer_offset = 0;
  bool filled = false;
  for (const Span& span : spans_) {
    bool inside = filled && span.file == buffer_file && span.offset >= buffer_offset &&
                  span.offset + span.length <= buffer_offset + buffer.size();
    if (!inside) {
      buffer.resize(std::max<size_t>(span.length, kReadAhead));
      buffer.resize(readAt(files_[span.file]->fd, buffer.data(), buffer.size(), span.offset));
      buffer_file = span.file;
      buffer_offset = span.offset;
      filled = true;
      if (buffer.size() < span.length) return false;
    }
    size_t at = static_cast<size_t>(span.offset - buffer_offset);
    if (!emit(std::string_view(buffer).substr(at, span.length))) return false;
  }
  return true;
}

Result<void> Logger::WriteJSONL(const std::function<bool(std::string_view)>& write,
                                int limit) const {
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  piece.reserve(kPiece + 4096);
  bool complete = EventSelection::Select(*this, limit).forEach([&](std::string_view line) {
    piece.append(line);
    piece += '\n';
    if (piece.size() < kPiece) return true;
    bool sent = write(piece);
    piece.clear();
    return sent;
  });
  if (complete && (piece.empty() || write(piece))) return ok();
  return fail("write trace export: stopped before the last event");
}

}  // namespace orvane::tracing
