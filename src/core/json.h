// JSON conventions of the whole system: parsing, decoding records, generic values.
//
// The field tables are in core/json_fields.h and the encoder in core/json_writer.h (both light);
// this header adds the parser. The generic decoder fills a record from a parsed value with keys
// matched regardless of letter case, unknown keys ignored, null leaving a field as it is, and the
// first wrong-typed member reported (decoding goes on, as the rest is still usable).
//
// Generic values (tool arguments, trace data, answers built ad hoc) are json::Value.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_fields.h"
#include "core/json_writer.h"

namespace orvane::json {

// ---- reading ----

// Parses a complete JSON text (only white space may follow the value).
Result<Value> parse(std::string_view text);
// Parses the first complete JSON value of the text; anything after it is ignored. An empty
// text gives "EOF", a text that ends inside the value "unexpected EOF".
Result<Value> parseFirst(std::string_view text);

std::string typeName(const Value& v);
bool keyMatches(std::string_view stored, std::string_view given);

struct DecodeState {
  std::optional<Error> first_error;
  void fail(std::string_view what, const Value& v, std::string_view target) {
    if (!first_error) {
      first_error = Error("json: cannot unmarshal " + typeName(v) + " into field " +
                          std::string(what) + " of type " + std::string(target));
    }
  }
  // A number of the right kind but out of the field's range: the message names the number.
  void failNumber(std::string_view what, const Value& v, std::string_view target) {
    if (!first_error) {
      first_error = Error("json: cannot unmarshal number " + v.dump() + " into field " +
                          std::string(what) + " of type " + std::string(target));
    }
  }
};

template <class T>
void read(const Value& v, T& out, DecodeState& st, std::string_view where);

template <Record R>
void readRecord(const Value& v, R& out, DecodeState& st, std::string_view where) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    st.fail(where, v, "object");
    return;
  }
  constexpr auto table = jsonFields(static_cast<const R*>(nullptr));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    bool done = false;
    // An exact key match wins over a case-insensitive one.
    std::apply(
        [&](const auto&... f) {
          ((!done && f.key == k ? (read(it.value(), out.*(f.member), st, f.key), done = true)
                                : false),
           ...);
        },
        table);
    if (done) continue;
    std::apply(
        [&](const auto&... f) {
          ((!done && keyMatches(f.key, k)
                ? (read(it.value(), out.*(f.member), st, f.key), done = true)
                : false),
           ...);
        },
        table);
  }
}

template <class T>
void read(const Value& v, T& out, DecodeState& st, std::string_view where) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string())
      out = v.get_ref<const std::string&>();
    else if (!v.is_null())
      st.fail(where, v, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean())
      out = v.get<bool>();
    else if (!v.is_null())
      st.fail(where, v, "bool");
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer()) {
      // A number the field cannot hold is an error, never a wrapped value.
      bool fits = v.is_number_unsigned() ? std::in_range<T>(v.get<std::uint64_t>())
                                         : std::in_range<T>(v.get<std::int64_t>());
      if (fits)
        out = v.get<T>();
      else
        st.failNumber(where, v, "int");
    } else if (!v.is_null()) {
      st.fail(where, v, "int");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number())
      out = v.get<T>();
    else if (!v.is_null())
      st.fail(where, v, "float64");
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (Record<T>) {
    readRecord(v, out, st, where);
  } else if constexpr (requires {
                         out.has_value();
                         out.emplace();
                       }) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      bool had_error = st.first_error.has_value();
      read(v, inner, st, where);
      // A value of the wrong type leaves the field as it was.
      if (had_error || !st.first_error) out = std::move(inner);
    }
  } else {
    if (v.is_null()) {
      out.clear();
    } else if (!v.is_array()) {
      st.fail(where, v, "array");
    } else {
      out.clear();
      out.reserve(v.size());
      for (const auto& e : v) {
        typename T::value_type item{};
        read(e, item, st, where);
        out.push_back(std::move(item));
      }
    }
  }
}

// Fills `out` from a parsed value. Returns the first type error (out keeps what decoded).
template <class T>
Result<void> decodeValue(const Value& v, T& out) {
  DecodeState st;
  read(v, out, st, "");
  if (st.first_error) return std::unexpected(*st.first_error);
  return {};
}

// Decodes the first JSON value of the text into `out` (request bodies).
template <class T>
Result<void> decodeFirst(std::string_view text, T& out) {
  auto v = parseFirst(text);
  if (!v) return std::unexpected(v.error());
  return decodeValue(*v, out);
}

// Decodes a complete JSON text into `out` (files).
template <class T>
Result<void> decodeAll(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  return decodeValue(*v, out);
}

// Encodes a generic value with the system's conventions.
std::string encodeValue(const Value& v, Indent indent = Indent::Compact);

// A typed value (record, list, ...) as a generic JSON value with its JSON keys.
template <class T>
Value toValue(const T& v) {
  auto parsed = parse(encode(v));
  return parsed ? std::move(*parsed) : Value();
}

// An object of the record's fields named by keys, in the order of keys, each as toValue gives
// it. A key the record's table does not have is a programming error and aborts.
template <Record R>
Value fieldsToValue(const R& r, std::initializer_list<std::string_view> keys,
                    Value out = Value::object()) {
  for (std::string_view key : keys) {
    bool found = false;
    forEachField(r, [&](std::string_view k, const auto& member) {
      if (found || k != key) return;
      out[std::string(key)] = toValue(member);
      found = true;
    });
    if (!found) std::abort();
  }
  return out;
}

}  // namespace orvane::json
