// Encodings of the records of one list, kept from one write of the list to the next, so that a
// record equal to the one written last time is copied instead of encoded again.
//
// write(w, list) gives exactly what json::write(w, list) gives. A record is matched to the
// entry of the last write with the same ID (first where it stood, one further on, then by a
// look-up) and reused only when it compares equal to that entry's copy as a whole, so a
// changed, moved, added or duplicated record is always written afresh, and entries of records
// that are gone are dropped. An entry is only valid for the writer form it was made with
// (indent, depth, rules); another form starts over. Memory: a copy of every record of the last
// write and its encoding.
//
// Thread-safety: none; one write at a time (the owner serialises).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_writer.h"

namespace orvane::json {

template <Record R>
requires requires(const R& r) { std::string_view(r.ID); }
class ListEncodings {
 public:
  void write(Writer& w, const std::vector<R>& list) {
    if (w.swallowing()) {  // the whole list is dropped anyway
      json::write(w, list);
      return;
    }
    w.beginArray();
    if (!(w.form() == form_)) {
      entries_.clear();
      form_ = w.form();
    }
    std::vector<std::size_t> match = matchEntries(list);
    std::vector<Entry> next;
    next.reserve(list.size());
    reused_ = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (match[i] != kNone) {
        next.push_back(std::move(entries_[match[i]]));
        ++reused_;
      } else {
        Entry fresh{list[i], {}};
        Writer piece = w.nested(fresh.bytes);
        json::write(piece, list[i]);
        next.push_back(std::move(fresh));
      }
      w.encoded(next.back().bytes);
    }
    w.endArray();
    entries_ = std::move(next);
  }

  // How many records the last write copied from their kept encoding.
  std::size_t reused() const { return reused_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Entry {
    R record;
    std::string bytes;
  };

  // For each record of list, the index of the kept entry to reuse, or kNone.
  std::vector<std::size_t> matchEntries(const std::vector<R>& list) const {
    std::vector<std::size_t> match(list.size(), kNone);
    std::vector<bool> taken(entries_.size(), false);
    std::unordered_map<std::string_view, std::size_t> by_id;  // built on the first need
    bool indexed = false;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const R& r = list[i];
      auto free_with_id = [&](std::size_t e) {
        return e < entries_.size() && !taken[e] && entries_[e].record.ID == r.ID;
      };
      std::size_t e = kNone;
      if (free_with_id(cursor)) {
        e = cursor++;
      } else if (free_with_id(cursor + 1)) {  // the record before it is gone
        e = cursor + 1;
        cursor += 2;
      } else {
        if (!indexed) {
          // Backwards, so that the first of several entries with one ID is the one found.
          for (std::size_t k = entries_.size(); k-- > 0;) by_id[entries_[k].record.ID] = k;
          indexed = true;
        }
        auto it = by_id.find(r.ID);
        if (it != by_id.end() && !taken[it->second]) e = it->second;
      }
      if (e == kNone) continue;
      taken[e] = true;  // an entry serves one record at most, equal or not
      if (entries_[e].record == r) match[i] = e;
    }
    return match;
  }

  Writer::Form form_{};
  std::vector<Entry> entries_;  // in the order of the last write
  std::size_t reused_ = 0;
};

}  // namespace orvane::json
