// JSON conventions of the whole system.
//
// Encoding: compact or two-space indented, keys in declaration order, "<", ">" and "&" escaped
// as \u003c, \u003e, \u0026, invalid UTF-8 written as U+FFFD, floats in the shortest round-trip
// form (exponent form only below 1e-6 and from 1e21 on, "1e-7" not "1e-07").
//
// Records describe their JSON form once, in a field table returned by a free function
// `jsonFields(const Record*)` found by argument-dependent lookup:
//   constexpr auto jsonFields(const Task*) {
//     return std::make_tuple(json::field("id", &Task::ID), json::field("notes", &Task::Notes,
//                            json::Omit::Empty), ...);
//   }
// The generic encoder writes straight into a string; the generic decoder fills the record from
// a parsed value with keys matched regardless of letter case, unknown keys ignored, null leaving
// a field as it is, and the first wrong-typed member reported (decoding goes on, as the rest is
// still usable).
//
// Generic values (tool arguments, trace data, answers built ad hoc) are json::Value.
// All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvane::json {

using Value = nlohmann::ordered_json;

enum class Indent { Compact, Pretty };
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
concept Record = requires { jsonFields(static_cast<const R*>(nullptr)); };

// ---- writing ----

// Invalid UTF-8 is written as the escape \ufffd, or with InvalidUTF8::Raw as the character
// U+FFFD itself (what writing a decoded copy of the text gives).
enum class InvalidUTF8 { Escape, Raw };
void appendString(std::string& out, std::string_view s, InvalidUTF8 invalid = InvalidUTF8::Escape);
void appendFloat(std::string& out, double v);

// Rules for writing a value exactly as an encode, a decode into plain JSON values and a second
// encode would give it (the form of trace data), with secrets and long strings handled on the
// way, so that no tree is built in between:
// - numbers are 64-bit floats: integers are written as the nearest double, a typed -0 as 0;
// - invalid UTF-8 in typed strings comes out as the character U+FFFD;
// - the value of every key for which `secret_key` is true is replaced by `redacted`;
// - a string of more than `max_string` code points keeps its first max_string followed by
//   cut_note(number of code points cut off).
// Generic values (Writer::value) keep the forms they had before the rules existed: their floats
// as they are and invalid bytes escaped.
struct PlainRules {
  std::int64_t max_string = 0;
  bool (*secret_key)(std::string_view key) = nullptr;
  std::string_view redacted;
  std::string (*cut_note)(std::int64_t cut) = nullptr;
};

// A streaming writer that knows where commas, newlines and indentation go.
class Writer {
 public:
  Writer(std::string& out, Indent indent) : out_(out), pretty_(indent == Indent::Pretty) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s) {
    if (plain_) return plainString(s, InvalidUTF8::Raw);
    prefix();
    appendString(out_, s);
  }
  void integer(std::int64_t v) {
    if (plain_) return plainNumber(static_cast<double>(v));
    prefix();
    out_ += std::to_string(v);
  }
  void number(double v) {
    if (plain_) return plainNumber(v == 0 ? 0.0 : v);
    prefix();
    appendFloat(out_, v);
  }
  void boolean(bool v) {
    if (plain_ && swallowScalar()) return;
    prefix();
    out_ += v ? "true" : "false";
  }
  void null() {
    if (plain_ && swallowScalar()) return;
    prefix();
    out_ += "null";
  }
  // An already encoded compact value (re-indented when writing pretty).
  void raw(std::string_view encoded);
  void value(const Value& v);

  // Applies the rules to everything written from now on; nullptr ends them. The rules must
  // outlive their use.
  void setPlainRules(const PlainRules* rules) {
    plain_ = rules;
    skip_ = 0;
    skip_next_ = false;
  }

 private:
  void open(char c);
  void close(char c);
  void prefix();
  void newline();
  void plainString(std::string_view s, InvalidUTF8 invalid);
  void plainNumber(double v);
  // Under the rules, a redacted key's value is swallowed whole, however deep.
  bool swallowScalar();
  bool swallowOpen();
  bool swallowClose();

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool after_key_ = false;
  std::vector<int> counts_;
  const PlainRules* plain_ = nullptr;
  int skip_ = 0;           // depth inside a swallowed value
  bool skip_next_ = false;  // the next value belongs to a redacted key
};

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (requires { v.has_value(); }) return !v.has_value() || v->empty();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T>
void write(Writer& w, const T& v);

template <Record R>
void writeRecord(Writer& w, const R& r) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& member = r.*(fd.member);
          if (fd.omit == Omit::Empty && isEmptyValue(member)) return;
          w.key(fd.key);
          write(w, member);
        };
        (one(f), ...);
      },
      jsonFields(static_cast<const R*>(nullptr)));
  w.endObject();
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) w.string(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<T>) w.integer(static_cast<std::int64_t>(v));
  else if constexpr (std::is_floating_point_v<T>) w.number(v);
  else if constexpr (std::is_same_v<T, Value>) w.value(v);
  else if constexpr (Record<T>) writeRecord(w, v);
  else if constexpr (requires { v.has_value(); *v; }) {
    if (v.has_value()) write(w, *v);
    else w.null();
  } else {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  }
}

template <class T>
std::string encode(const T& v, Indent indent = Indent::Compact) {
  std::string out;
  Writer w(out, indent);
  write(w, v);
  return out;
}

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
    std::apply([&](const auto&... f) {
      ((!done && f.key == k ? (read(it.value(), out.*(f.member), st, f.key), done = true) : false),
       ...);
    }, table);
    if (done) continue;
    std::apply([&](const auto&... f) {
      ((!done && keyMatches(f.key, k) ? (read(it.value(), out.*(f.member), st, f.key), done = true)
                                      : false),
       ...);
    }, table);
  }
}

template <class T>
void read(const Value& v, T& out, DecodeState& st, std::string_view where) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = v.get_ref<const std::string&>();
    else if (!v.is_null()) st.fail(where, v, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) out = v.get<bool>();
    else if (!v.is_null()) st.fail(where, v, "bool");
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer()) {
      // A number the field cannot hold is an error, never a wrapped value.
      bool fits = v.is_number_unsigned() ? std::in_range<T>(v.get<std::uint64_t>())
                                         : std::in_range<T>(v.get<std::int64_t>());
      if (fits) out = v.get<T>();
      else st.failNumber(where, v, "int");
    } else if (!v.is_null()) {
      st.fail(where, v, "int");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) out = v.get<T>();
    else if (!v.is_null()) st.fail(where, v, "float64");
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (Record<T>) {
    readRecord(v, out, st, where);
  } else if constexpr (requires { out.has_value(); out.emplace(); }) {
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
Status decodeValue(const Value& v, T& out) {
  DecodeState st;
  read(v, out, st, "");
  if (st.first_error) return std::unexpected(*st.first_error);
  return {};
}

// Decodes the first JSON value of the text into `out` (request bodies).
template <class T>
Status decodeFirst(std::string_view text, T& out) {
  auto v = parseFirst(text);
  if (!v) return std::unexpected(v.error());
  return decodeValue(*v, out);
}

// Decodes a complete JSON text into `out` (files).
template <class T>
Status decodeAll(std::string_view text, T& out) {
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

}  // namespace orvane::json
