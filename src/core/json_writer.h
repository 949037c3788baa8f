// Encoding with the system's JSON conventions: compact or two-space indented, keys in
// declaration order, "<", ">" and "&" escaped as \u003c, \u003e, \u0026, invalid UTF-8 written as
// the escape \ufffd (or U+FFFD itself, see InvalidUTF8), floats in the shortest round-trip form
// (exponent form only below 1e-6 and from 1e21 on, "1e-7" not "1e-07"). Records are written
// straight into a string from their field tables. Generic values are only declared here, so
// encoding a record does not pull in the parser. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json_fields.h"

namespace orvane::json {

using Value = nlohmann::ordered_json;

enum class Indent { Compact, Pretty };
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
  // A value encoded by a writer from nested() of this one at the same position: copied as it
  // is (or swallowed, like any value, under a redacted key).
  void encoded(std::string_view piece) {
    if (plain_ && swallowScalar()) return;
    prefix();
    out_.append(piece);
  }

  // How values written at the current position come out: the indent, the depth (it matters
  // only when pretty) and the rules. Two writers with equal forms write a value the same way.
  struct Form {
    bool pretty = false;
    int depth = 0;
    const PlainRules* rules = nullptr;
    bool operator==(const Form&) const = default;
  };
  Form form() const { return Form{pretty_, pretty_ ? depth_ : 0, plain_}; }
  // A writer into `out` that writes one value as this one would at the current position, for
  // encoded(); not available while a redacted value is being swallowed (see swallowing()).
  Writer nested(std::string& out) const { return Writer(out, pretty_, depth_, plain_); }
  // True while the value being written belongs to a redacted key and is dropped.
  bool swallowing() const { return plain_ != nullptr && (skip_ > 0 || skip_next_); }
  void value(const Value& v);

  // Applies the rules to everything written from now on; nullptr ends them. The rules must
  // outlive their use.
  void setPlainRules(const PlainRules* rules) {
    plain_ = rules;
    skip_ = 0;
    skip_next_ = false;
  }

 private:
  Writer(std::string& out, bool pretty, int depth, const PlainRules* rules)
      : out_(out), pretty_(pretty), depth_(depth), plain_(rules) {}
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
  int skip_ = 0;            // depth inside a swallowed value
  bool skip_next_ = false;  // the next value belongs to a redacted key
};

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (requires { v.has_value(); })
    return !v.has_value() || v->empty();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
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
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    w.string(v);
  else if constexpr (std::is_same_v<T, bool>)
    w.boolean(v);
  else if constexpr (std::is_integral_v<T>)
    w.integer(static_cast<std::int64_t>(v));
  else if constexpr (std::is_floating_point_v<T>)
    w.number(v);
  else if constexpr (std::is_same_v<T, Value>)
    w.value(v);
  else if constexpr (Record<T>)
    writeRecord(w, v);
  else if constexpr (requires {
                       v.has_value();
                       *v;
                     }) {
    if (v.has_value())
      write(w, *v);
    else
      w.null();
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

}  // namespace orvane::json
