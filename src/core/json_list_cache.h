// Encodings of the records of one list, kept from one write of the list to the next, so that a
// record equal to the one written last time is copied instead of encoded again.
//
// write(w, list) gives exactly what json::write(w, list) gives. Each kept entry holds the
// record's flat form (every field's bytes in table order, lengths included, numbers bit for bit)
// and its encoding. A record is matched to the entry with the same ID (near where the previous
// match stood, or by a look-up among the entries left over) and reused only when its flat form
// equals the entry's, so a changed, moved, added or duplicated record is always written afresh,
// and entries of records that are gone are dropped. The flat form is compared rather than a
// copy of the record because it lies in one block: comparing touches the live record and one
// sequential buffer. An entry is only valid for the writer form it was made with (indent,
// depth, rules); another form starts over. Memory: the flat form and the encoding of every
// record of the last write.
//
// Thread-safety: ListEncodings none (one write at a time); SharedListEncodings any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/json_writer.h"

namespace orvane::json {

namespace list_cache_detail {

// Walks the flat form of a value piece by piece: op.bytes(data, n) gets every piece in order
// (lengths as 64-bit counts, numbers bit for bit, so -0 is not 0) and returns false to stop.
template <class Op>
bool walkFlat(Op& op, const std::string& s);
template <class Op>
bool walkFlat(Op& op, bool b);
template <class Op, class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) bool walkFlat(Op& op, T v);
template <class Op, class T>
bool walkFlat(Op& op, const std::optional<T>& v);
template <class Op, class T>
bool walkFlat(Op& op, const std::vector<T>& v);
template <class Op, Record R>
bool walkFlat(Op& op, const R& r);

template <class Op>
bool walkLength(Op& op, std::size_t n) {
  const auto len = static_cast<std::uint64_t>(n);
  return op.bytes(&len, sizeof len);
}

template <class Op>
bool walkFlat(Op& op, const std::string& s) {
  return walkLength(op, s.size()) && op.bytes(s.data(), s.size());
}

template <class Op>
bool walkFlat(Op& op, bool b) {
  const char c = b ? '\1' : '\0';
  return op.bytes(&c, 1);
}

template <class Op, class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) bool walkFlat(Op& op, T v) {
  return op.bytes(&v, sizeof v);
}

template <class Op, class T>
bool walkFlat(Op& op, const std::optional<T>& v) {
  return walkFlat(op, v.has_value()) && (!v || walkFlat(op, *v));
}

template <class Op, class T>
bool walkFlat(Op& op, const std::vector<T>& v) {
  if (!walkLength(op, v.size())) return false;
  for (const auto& e : v) {
    if (!walkFlat(op, e)) return false;
  }
  return true;
}

template <class Op, Record R>
bool walkFlat(Op& op, const R& r) {
  return std::apply([&](const auto&... f) { return (walkFlat(op, r.*(f.member)) && ...); },
                    jsonFields(static_cast<const R*>(nullptr)));
}

// Appends the pieces.
struct AppendFlat {
  std::string& out;
  bool bytes(const void* data, std::size_t n) {
    out.append(static_cast<const char*>(data), n);
    return true;
  }
};

// Consumes the pieces from the front of `rest` while they match, comparing in place.
struct MatchFlat {
  std::string_view rest;
  bool bytes(const void* data, std::size_t n) {
    if (rest.size() < n) return false;
    // Most fields are short: compared here rather than through a call to memcmp.
    const auto* a = reinterpret_cast<const unsigned char*>(rest.data());
    const auto* b = static_cast<const unsigned char*>(data);
    if (n <= 64) {
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
      }
      for (; i < n; ++i) {
        if (a[i] != b[i]) return false;
      }
    } else if (std::memcmp(a, b, n) != 0) {
      return false;
    }
    rest.remove_prefix(n);
    return true;
  }
};

template <Record R>
void appendFlat(std::string& out, const R& r) {
  AppendFlat op{out};
  walkFlat(op, r);
}

// Whether flat is exactly the flat form of r, without building r's.
template <Record R>
bool matchesFlat(std::string_view flat, const R& r) {
  MatchFlat op{flat};
  return walkFlat(op, r) && op.rest.empty();
}

// The ID of a record from its flat form, where it comes first.
inline std::string_view flatID(const std::string& flat) {
  std::uint64_t len = 0;
  std::memcpy(&len, flat.data(), sizeof len);
  return std::string_view(flat).substr(sizeof len, len);
}

template <class R>
constexpr bool idComesFirst() {
  return std::get<0>(jsonFields(static_cast<const R*>(nullptr))).member == &R::ID;
}

}  // namespace list_cache_detail

template <Record R>
requires requires(const R& r) { std::string_view(r.ID); }
class ListEncodings {
  static_assert(list_cache_detail::idComesFirst<R>(), "the flat form starts with the ID");

 public:
  // list: a std::vector<R> or a list with its interface whose elements have an identity
  // (shareElement(i), see store/cow_list.h): an element that is the very object written last time
  // is reused without a comparison.
  template <class List>
  void write(Writer& w, const List& list) {
    if (w.swallowing()) {  // the whole list is dropped anyway
      json::write(w, list);
      return;
    }
    w.beginArray();
    if (!(w.form() == form_)) {
      entries_.clear();
      form_ = w.form();
    }
    matchEntries(list);
    // The vector of the write before last takes the entries: no fresh pages for every write.
    std::vector<Entry> next = std::move(spare_);
    next.clear();
    next.reserve(list.size());
    reused_ = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (match_[i] != kNone) {
        next.push_back(std::move(entries_[match_[i]]));
        ++reused_;
      } else {
        Entry fresh;
        list_cache_detail::appendFlat(fresh.flat, list[i]);
        Writer piece = w.nested(fresh.bytes);
        json::write(piece, list[i]);
        next.push_back(std::move(fresh));
      }
      if constexpr (hasIdentity<List>()) {
        if (next.back().identity.get() != static_cast<const void*>(&list[i]))
          next.back().identity = list.shareElement(i);
      }
      w.encoded(next.back().bytes);
    }
    w.endArray();
    entries_.swap(next);
    next.clear();
    spare_ = std::move(next);
  }

  // How many records the last write copied from their kept encoding.
  std::size_t reused() const { return reused_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Entry {
    std::string flat;
    std::string bytes;
    std::shared_ptr<const void> identity;  // the element written, where the list has identities
  };

  template <class List>
  static constexpr bool hasIdentity() {
    return requires(const List& l) { l.shareElement(0); };
  }

  // Fills match_ with the index of the kept entry to reuse for each record of list, or kNone.
  // Records are looked for from the entry after the last one found, a few entries on
  // (records removed in between). The ones not found there (new, moved, or after a long gap)
  // are looked up by ID among the entries left over, if any are.
  template <class List>
  void matchEntries(const List& list) {
    constexpr std::size_t kWindow = 4;
    match_.assign(list.size(), kNone);
    taken_.assign(entries_.size(), false);
    missed_.clear();
    auto take = [&](std::size_t i, std::size_t e) {
      taken_[e] = true;  // an entry serves one record at most, equal or not
      bool same = false;
      if constexpr (hasIdentity<List>())
        same = entries_[e].identity.get() == static_cast<const void*>(&list[i]);
      if (same || list_cache_detail::matchesFlat(entries_[e].flat, list[i])) match_[i] = e;
    };
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string_view id = list[i].ID;
      std::size_t e = kNone;
      for (std::size_t k = cursor; k < entries_.size() && k <= cursor + kWindow; ++k) {
        if (!taken_[k] && list_cache_detail::flatID(entries_[k].flat) == id) {
          e = k;
          break;
        }
      }
      if (e == kNone) {
        missed_.push_back(i);
        continue;
      }
      cursor = e + 1;
      take(i, e);
    }
    if (missed_.empty()) return;
    std::unordered_map<std::string_view, std::size_t> left_over;
    // Backwards, so that the first of several entries with one ID is the one found.
    for (std::size_t k = entries_.size(); k-- > 0;) {
      if (!taken_[k]) left_over[list_cache_detail::flatID(entries_[k].flat)] = k;
    }
    if (left_over.empty()) return;  // only new records
    for (std::size_t i : missed_) {
      auto it = left_over.find(list[i].ID);
      if (it != left_over.end() && !taken_[it->second]) take(i, it->second);
    }
  }

  Writer::Form form_{};
  std::vector<Entry> entries_;  // in the order of the last write
  std::vector<Entry> spare_;    // emptied, kept for its capacity
  std::vector<std::size_t> match_;
  std::vector<bool> taken_;
  std::vector<std::size_t> missed_;
  std::size_t reused_ = 0;
};

// ListEncodings shared by threads that write the same list: a few sets of kept encodings, so
// that overlapping writes go on side by side. A write that finds every set in use encodes the
// list afresh rather than wait: the writers hold other locks meanwhile (the store's read lock).
template <class R>
class SharedListEncodings {
 public:
  template <class List>
  void write(Writer& w, const List& list) {
    for (Slot& slot : slots_) {
      std::unique_lock lock(slot.mu, std::try_to_lock);
      if (lock.owns_lock()) {
        slot.kept.write(w, list);
        return;
      }
    }
    json::write(w, list);
  }

 private:
  struct Slot {
    std::mutex mu;
    ListEncodings<R> kept;  // guarded by mu
  };
  Slot slots_[3];
};

}  // namespace orvane::json
