#include "core/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/strings.h"

namespace orvane::json {

namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII except the quote, the
// backslash and the three HTML characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// The end of the run of plain bytes that starts at i.
size_t plainRunEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare against 0x20 catches both the control
  // characters and every byte of a multi-byte sequence (0x80 and up are negative).
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpgt_epi8(space, x), _mm_cmpeq_epi8(x, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(x, less)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, greater), _mm_cmpeq_epi8(x, amp))));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void appendString(std::string& out, std::string_view s, InvalidUTF8 invalid) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII needs no escaping: copy the whole run at once.
    size_t run = plainRunEnd(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t n = 1;
      char32_t c = decodeRune(s, i, &n);
      if (c == 0xFFFD && n == 1)
        out += invalid == InvalidUTF8::Raw ? "\xef\xbf\xbd" : "\\ufffd";
      else if (c == 0x2028)
        out += "\\u2028";
      else if (c == 0x2029)
        out += "\\u2029";
      else
        out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // "1e-07" -> "1e-7"
    auto e = text.find('e');
    if (e != std::string_view::npos && e + 3 < text.size() + 1 && text[e + 1] == '-' &&
        text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

void Writer::newline() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!counts_.empty()) {
    if (counts_.back()++ > 0) out_ += ',';
    if (pretty_) newline();
  }
}

void Writer::key(std::string_view k) {
  if (plain_) {
    if (skip_ > 0) return;
    if (plain_->secret_key != nullptr && plain_->secret_key(k)) {
      prefix();
      appendString(out_, k);
      out_ += pretty_ ? ": " : ":";
      appendString(out_, plain_->redacted);
      skip_next_ = true;
      return;
    }
  }
  prefix();
  appendString(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char c) {
  if (plain_ && swallowOpen()) return;
  prefix();
  out_ += c;
  counts_.push_back(0);
  ++depth_;
}

void Writer::close(char c) {
  if (plain_ && swallowClose()) return;
  --depth_;
  bool any = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && any) newline();
  out_ += c;
}

bool Writer::swallowScalar() {
  if (skip_ > 0) return true;
  if (!skip_next_) return false;
  skip_next_ = false;
  return true;
}

bool Writer::swallowOpen() {
  if (skip_ == 0 && !skip_next_) return false;
  skip_next_ = false;
  ++skip_;
  return true;
}

bool Writer::swallowClose() {
  if (skip_ == 0) return false;
  --skip_;
  return true;
}

void Writer::plainString(std::string_view s, InvalidUTF8 invalid) {
  if (swallowScalar()) return;
  prefix();
  // Invalid bytes count as one code point each, as the U+FFFD each of them becomes, so cutting
  // the raw text matches cutting the repaired one. A string no longer in bytes than the limit
  // cannot be longer in code points.
  const std::int64_t limit = plain_->max_string;
  if (limit <= 0 || static_cast<std::int64_t>(s.size()) <= limit) {
    appendString(out_, s, invalid);
    return;
  }
  auto runes = static_cast<std::int64_t>(runeCount(s));
  if (runes <= limit) {
    appendString(out_, s, invalid);
    return;
  }
  size_t cut = 0;
  for (std::int64_t n = 0; n < limit && cut < s.size(); ++n) {
    size_t len = 1;
    decodeRune(s, cut, &len);
    cut += len;
  }
  std::string kept(s.substr(0, cut));
  if (plain_->cut_note != nullptr) kept += plain_->cut_note(runes - limit);
  appendString(out_, kept, invalid);
}

void Writer::plainNumber(double v) {
  if (swallowScalar()) return;
  prefix();
  appendFloat(out_, v);
}

void Writer::raw(std::string_view encoded) {
  if (plain_) {
    auto v = parse(encoded);
    if (v)
      value(*v);
    else
      null();
    return;
  }
  if (!pretty_) {
    prefix();
    out_.append(encoded);
    return;
  }
  auto v = parse(encoded);
  if (v)
    value(*v);
  else
    null();
}

void Writer::value(const Value& v) {
  if (plain_) {
    // Generic values under the rules: every number as a double, strings escaped as usual.
    switch (v.type()) {
      case Value::value_t::number_integer:
        return plainNumber(static_cast<double>(v.get<std::int64_t>()));
      case Value::value_t::number_unsigned:
        return plainNumber(static_cast<double>(v.get<std::uint64_t>()));
      case Value::value_t::number_float:
        return plainNumber(v.get<double>());
      case Value::value_t::string:
        return plainString(v.get_ref<const std::string&>(), InvalidUTF8::Escape);
      default:
        break;
    }
  }
  switch (v.type()) {
    case Value::value_t::null:
      null();
      break;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      integer(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      prefix();
      out_ += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      number(v.get<double>());
      break;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      beginArray();
      for (const auto& e : v) value(e);
      endArray();
      break;
    case Value::value_t::object:
      beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      endObject();
      break;
    default:
      null();
      break;
  }
}

std::string encodeValue(const Value& v, Indent indent) {
  std::string out;
  Writer w(out, indent);
  w.value(v);
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string cleanMessage(const char* what) {
  std::string msg = what;
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg = msg.substr(close + 2);
  }
  return msg;
}

// Deepest nesting of arrays and objects accepted (the limit of Go's decoder); deeper input is
// an error rather than a risk to the stacks of code that walks the value recursively.
constexpr size_t kMaxDepth = 10000;
// Objects with more members than this get a hash index of their keys while being built.
constexpr size_t kIndexedObjectSize = 16;

// Builds a Value from the parser's events. The library's own builder inserts every member of an
// ordered object through a linear search for an equal key, which makes an object of n members
// cost n^2/2 key comparisons; here large objects keep a hash index of their keys instead. As
// with the library's builder, a repeated key keeps its first position and takes the last value.
class ValueBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t& v) { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = frames_.back();
    auto& members = static_cast<Members&>(*f.value->get_ptr<Value::object_t*>());
    if (!f.index && members.size() >= kIndexedObjectSize) {
      f.index.emplace();
      f.index->reserve(members.size() * 2);
      for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
    }
    std::optional<size_t> found;
    if (f.index) {
      auto [it, added] = f.index->try_emplace(k, members.size());
      if (!added) found = it->second;
    } else {
      for (size_t i = 0; i < members.size() && !found; ++i) {
        if (members[i].first == k) found = i;
      }
    }
    if (found) {
      member_ = &members[*found].second;
      return true;
    }
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = cleanMessage(ex.what());
    return false;
  }

  Result<Value> finish() {
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

 private:
  using Members = Value::object_t::Container;
  struct Frame {
    Value* value;
    std::optional<std::unordered_map<std::string, size_t>> index;
  };

  // Stores a finished value where the parser is: the root, the current array's next element
  // or the member whose key came last. Returns where it went.
  Value* place(Value&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = frames_.back().value;
    if (parent->is_array()) {
      auto& elements = *parent->get_ptr<Value::array_t*>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    if (frames_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    frames_.push_back(Frame{place(std::move(container)), std::nullopt});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Frame> frames_;
  Value* member_ = nullptr;  // the member of the innermost object whose key came last
  std::string error_;
};

Result<Value> parseWhole(std::string_view text) {
  std::string owned;
  if (!isValidUTF8(text)) {
    owned = validUTF8(text);
    text = owned;
  }
  ValueBuilder builder;
  try {
    Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return fail(cleanMessage(e.what()));
  }
  return builder.finish();
}

// Finds where the first JSON value of the text ends: the index just past it.
Result<size_t> firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i == s.size()) return fail("EOF");
  char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        if (ch == '\\')
          ++i;
        else if (ch == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (ch == '"')
        in_string = true;
      else if (ch == '{' || ch == '[')
        ++depth;
      else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
        if (depth < 0) return fail("invalid character '" + std::string(1, ch) + "'");
      }
    }
    return fail("unexpected EOF");
  }
  // A scalar ends at white space or a structural character.
  size_t j = i;
  while (j < s.size() && !isSpace(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' &&
         s[j] != ':' && s[j] != '{' && s[j] != '[' && s[j] != '"')
    ++j;
  return j;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return fail("unexpected end of JSON input");
  return parseWhole(text);
}

Result<Value> parseFirst(std::string_view text) {
  auto end = firstValueEnd(text);
  if (!end) return std::unexpected(end.error());
  return parseWhole(text.substr(0, *end));
}

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

bool keyMatches(std::string_view stored, std::string_view given) {
  if (stored.size() == given.size()) {
    bool same = true;
    for (size_t i = 0; i < stored.size() && same; ++i) {
      char a = stored[i], b = given[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    if (same) return true;
  }
  // Non-ASCII keys (such as the Kelvin sign folding to "k") go through Unicode folding.
  for (char ch : given) {
    if (static_cast<unsigned char>(ch) >= 0x80) return unicodeLower(stored) == unicodeLower(given);
  }
  return false;
}

}  // namespace orvane::json
