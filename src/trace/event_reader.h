// Reading stored trace events back without holding them in memory, for the debug exports: a
// household's trace can reach a hundred megabytes.
//
// An EventSelection opens the logger's files once and remembers where the chosen events lie;
// the events are read again only while they are written out. Because the files stay open, a
// rotation or clearing that happens in between changes nothing in the selection: its size,
// taken before the first event is written, is exactly the number of events it gives.
//
// Thread-safety: a selection belongs to one export; making one only reads the trace files
// (after a flush under the logger's lock), so records may be appended meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "trace/logger.h"

namespace orvane::tracing {

// Receives one event line (without its newline); false stops the reading (the client has gone).
using EventSink = std::function<bool(std::string_view line)>;

class EventSelection {
 public:
  // The same events as Logger::Events(limit), in the same order: every line of the trace files
  // that is valid JSON, oldest first, the last `limit` of them when limit > 0. Empty for a
  // disabled logger. Files that cannot be opened are skipped, as Events skips them.
  static EventSelection Select(const Logger& log, int limit);

  std::size_t size() const { return spans_.size(); }

  // Gives each selected event to `emit`, oldest first. Returns false when emit stopped it or a
  // file could no longer be read (then fewer than size() events were given).
  bool forEach(const EventSink& emit) const;

 private:
  struct File;
  struct Span {
    std::uint32_t file;  // index into files_
    std::uint32_t length;
    std::uint64_t offset;
  };

  void scan(std::uint32_t file, int limit);

  std::vector<std::shared_ptr<File>> files_;
  std::deque<Span> spans_;  // in file order; never more than `limit`
};

}  // namespace orvane::tracing
