// The JSON field tables of records: the one place where a record names its JSON keys, their
// order and their omission rules. This header is light (no JSON parser): record headers
// include it; encoding lives in core/json_writer.h, parsing and decoding in core/json.h.
//
// A record describes its JSON form in a free function `jsonFields(const Record*)` found by
// argument-dependent lookup:
//   constexpr auto jsonFields(const Task*) {
//     return std::make_tuple(json::field("id", &Task::ID), json::field("notes", &Task::Notes,
//                            json::Omit::Empty), ...);
//   }
#pragma once

#include <string_view>
#include <tuple>

namespace orvane::json {

enum class Omit { Never, Empty };

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Omit omit;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Omit omit = Omit::Never) {
  return Field<R, T>{key, member, omit};
}

template <class R>
concept Record = requires {
  jsonFields(static_cast<const R*>(nullptr));
};

// Calls fn(key, member) for each field of the record, in table order.
template <Record R, class Fn>
void forEachField(const R& r, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f.key, r.*(f.member)), ...); },
             jsonFields(static_cast<const R*>(nullptr)));
}

}  // namespace orvane::json
