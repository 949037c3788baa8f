// Reading the index file without building a JSON tree: a tree would hold every embedding value
// as a 16-byte node plus bookkeeping, several times the size of the floats it ends up as. The
// event reader below keeps the decoding rules of the generic record decoder: keys matched
// regardless of letter case (an exact match first), unknown members skipped, null leaving a
// field empty, and the first wrong-typed member reported.

#include "rag/index_file.h"

#include <charconv>
#include <optional>

#include "core/strings.h"

namespace orvane::rag {

namespace {

// Unknown has a second role in ChunkReader::member_: no key is waiting for its value.
enum class Member { Unknown, ID, DocumentID, Name, Text, Embedding };

// The key is tried against the whole table for an exact spelling before the looser comparison
// starts, so table order can't decide between an exact and a loose match. A key that fits neither
// way gives Unknown, which makes the reader drop the value that follows without an error.
Member memberFor(const std::string& key) {
  static constexpr std::pair<std::string_view, Member> kMembers[] = {
      {"id", Member::ID},
      {"documentId", Member::DocumentID},
      {"name", Member::Name},
      {"text", Member::Text},
      {"embedding", Member::Embedding}};
  for (const auto& [name, member] : kMembers) {
    if (name == key) return member;
  }
  for (const auto& [name, member] : kMembers) {
    if (json::keyMatches(name, key)) return member;
  }
  return Member::Unknown;
}

// Spelling used in error messages: a file key "ID" that matched loosely is still reported as "id".
std::string_view memberKey(Member m) {
  switch (m) {
    case Member::ID:
      return "id";
    case Member::DocumentID:
      return "documentId";
    case Member::Name:
      return "name";
    case Member::Text:
      return "text";
    case Member::Embedding:
      return "embedding";
    default:
      return "";
  }
}

// Events arrive at these levels: the file's value (0), list elements (1), chunk members (2)
// and embedding values (3). Values that are not wanted are skipped whole, however deep.
class ChunkReader {
 public:
  using Value = json::Value;
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // What null does depends on the level. As the whole file it leaves the list empty without an
  // error; among embedding values it adds 0 so that later values keep their positions, [1,null,2]
  // becoming 1, 0, 2. For a member, only an embedding is emptied: if a key is repeated, a string
  // read earlier survives a later null.
  bool null() {
    if (skip_ > 0) return true;
    if (level_ == 1) chunks_.emplace_back();  // a null element decodes as an empty chunk
    if (level_ == 3) chunks_.back().Embedding.push_back(0);
    if (level_ == 2) {
      if (member_ == Member::Embedding) chunks_.back().Embedding.clear();
      member_ = Member::Unknown;
    }
    return true;
  }
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) { return number(v); }
  bool binary(binary_t&) { return scalar("value"); }

  // Stores the value under the member that key() remembered, so a repeated key overwrites the
  // earlier string. At other levels, and for an embedding or unknown member, scalar() decides
  // whether this is an error.
  bool string(string_t& s) {
    if (skip_ > 0) return true;
    if (level_ == 2 && member_ != Member::Unknown && member_ != Member::Embedding) {
      Chunk& c = chunks_.back();
      std::string& target = member_ == Member::ID           ? c.ID
                            : member_ == Member::DocumentID ? c.DocumentID
                            : member_ == Member::Name       ? c.Name
                                                            : c.Text;
      // The SAX interface hands over its string as mutable, so the text can be moved out instead
      // of copied.
      target = std::move(s);
      member_ = Member::Unknown;
      return true;
    }
    return scalar("string");
  }

  // Only an object directly in the list opens a chunk. Elsewhere skip_ goes from 0 to 1 and level_
  // stays put, so reading resumes at the same place once the skipped value closes. For an unknown
  // member holding {"a":[1]}, skip_ runs 1, 2, 1, 0.
  bool start_object(std::size_t) {
    if (skip_ > 0 || !container("object", Member::Unknown)) {
      ++skip_;
      return true;
    }
    chunks_.emplace_back();
    level_ = 2;
    member_ = Member::Unknown;
    return true;
  }
  // Keys inside a skipped value must not touch member_, as they belong to no chunk.
  bool key(string_t& k) {
    if (skip_ == 0 && level_ == 2) member_ = memberFor(k);
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // With skip_ at 0 the object that ends can only be a chunk, since start_object() enters no
    // other kind.
    level_ = 1;
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (level_ == 0) {
      level_ = 1;
      return true;
    }
    if (level_ == 2 && member_ == Member::Embedding) {
      // A repeated embedding key replaces the values read before instead of appending to them.
      chunks_.back().Embedding.clear();
      member_ = Member::Unknown;
      level_ = 3;
      return true;
    }
    // Called for its error report and its reset of member_. The result is always false for an
    // array, because the arrays that are accepted have returned above.
    container("array", Member::Embedding);
    ++skip_;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // Leaving the embedding returns to its chunk; leaving the list returns to the top.
    level_ = level_ == 3 ? 2 : 0;
    return true;
  }

  // Drops the library's bracketed exception id, up to the first "] ", and keeps the readable rest.
  // The text is copied because it belongs to the exception; returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    parse_error_ = std::string(what);
    return false;
  }

  // A syntax error stops the parse, whereas a type error is only noted and reading goes on. Both
  // can therefore be set after one run.
  std::optional<std::string> parse_error_;
  std::optional<std::string> type_error_;
  std::vector<Chunk> chunks_;

 private:
  // Integers and floats meet here as double and are narrowed to float only when stored.
  bool number(double v) {
    if (skip_ == 0 && level_ == 3) {
      chunks_.back().Embedding.push_back(static_cast<float>(v));
      return true;
    }
    return scalar("number");
  }

  // A scalar where it is not wanted: a type error unless it is an unknown member's value.
  bool scalar(std::string_view type) {
    if (skip_ > 0) return true;
    if (level_ == 0) typeError(type, "", "array");
    if (level_ == 1) typeError(type, "", "object");
    if (level_ == 2 && member_ != Member::Unknown) {
      typeError(type, memberKey(member_), member_ == Member::Embedding ? "array" : "string");
    }
    if (level_ == 3) typeError(type, "embedding", "float64");
    // The value has been consumed, so the member must not stay pending for the next event.
    member_ = Member::Unknown;
    return true;
  }

  // Whether a container may start here; reports the type error when it may not. `wanted` is
  // the member that would take an array.
  bool container(std::string_view type, Member wanted) {
    if (level_ == 1 && type == "object") return true;
    if (level_ == 0) typeError(type, "", "array");
    if (level_ == 1) typeError(type, "", "object");
    if (level_ == 2 && member_ != Member::Unknown && member_ != wanted) {
      typeError(type, memberKey(member_), member_ == Member::Embedding ? "array" : "string");
    }
    if (level_ == 3) typeError(type, "embedding", "float64");
    member_ = Member::Unknown;
    return false;
  }

  // Keeps the first error only. A chunk with "id":5 gives "json: cannot unmarshal number into
  // field id of type string"; for the file's value or a list element the field name is empty.
  void typeError(std::string_view type, std::string_view field, std::string_view target) {
    if (!type_error_) {
      type_error_ = "json: cannot unmarshal " + std::string(type) + " into field " +
                    std::string(field) + " of type " + std::string(target);
    }
  }

  int level_ = 0;
  // Number of containers open inside the value being skipped; at 0, events count for the chunks.
  int skip_ = 0;
  Member member_ = Member::Unknown;
};

// The file exactly as Index writes it (compact, keys in their order), read straight into the
// chunks; several times faster than the event reader. Anything else, including every error,
// gives nullopt and goes to the event reader.
class WrittenFormReader {
 public:
  explicit WrittenFormReader(std::string_view text) : s_(text) {}

  // Each step moves pos_ forward and nothing steps back: the first mismatch abandons the whole
  // attempt, including chunks already read. Extra whitespace or another key order is enough for
  // that.
  std::optional<std::vector<Chunk>> read() {
    std::vector<Chunk> chunks;
    if (!take('[')) return std::nullopt;
    if (!take(']')) {
      do {
        Chunk& c = chunks.emplace_back();
        if (!take(R"({"id":)") || !string(c.ID) || !take(R"(,"documentId":)") ||
            !string(c.DocumentID) || !take(R"(,"name":)") || !string(c.Name) ||
            !take(R"(,"text":)") || !string(c.Text) || !take(R"(,"embedding":[)") ||
            !numbers(c.Embedding) || !take('}')) {
          return std::nullopt;
        }
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    // Bytes after the closing bracket, even a single newline, also send the text to the event
    // reader.
    if (pos_ != s_.size()) return std::nullopt;
    return chunks;
  }

 private:
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // pos_ never passes s_.size(), which matters here because substr throws for a start beyond the
  // end.
  bool take(std::string_view literal) {
    if (s_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // Shifts in one digit at a time, so "00e9" ends as 0xE9. On failure pos_ may already have moved,
  // which is harmless because the caller then gives up.
  bool hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9')
        out |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        out |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        out |= static_cast<char32_t>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Copies whole runs between escapes rather than single characters. It appends to `out`, so the
  // caller must pass an empty string, as read() does with its new chunk.
  bool string(std::string& out) {
    if (!take('"')) return false;
    for (;;) {
      size_t stop = s_.find_first_of("\\\"", pos_);
      if (stop == std::string_view::npos) return false;
      for (size_t i = pos_; i < stop; ++i) {
        // JSON requires control characters to be escaped, so a raw one is refused.
        if (static_cast<unsigned char>(s_[i]) < 0x20) return false;
      }
      out.append(s_.substr(pos_, stop - pos_));
      pos_ = stop + 1;
      if (s_[stop] == '"') return true;
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t c = 0;
          if (!hex4(c)) return false;
          // A high surrogate needs a low one right behind it, and the two are joined: D83D and
          // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Half a pair is no character and
          // ends the fast path.
          if (c >= 0xD800 && c <= 0xDBFF) {
            char32_t low = 0;
            if (!take("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
          }
          appendRune(out, c);
          break;
        }
        default:
          return false;
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? as JSON has it; from_chars alone would
  // also take forms JSON does not ("inf", "1.", ".5").
  bool number(float& out) {
    const size_t begin = pos_;
    auto digits = [&] {
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > start;
    };
    take('-');
    // Nothing may follow a leading zero but a fraction or exponent. For "01" this takes just the
    // 0, and numbers() then fails on the 1, where it needs a comma or bracket.
    if (take('0')) {
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    double value = 0;
    // Goes through double before narrowing, as the event reader does. A value outside double's
    // range, such as 1e999, comes back with an error code and is left to that reader.
    auto [end, ec] = std::from_chars(s_.data() + begin, s_.data() + pos_, value);
    if (ec != std::errc() || end != s_.data() + pos_) return false;
    out = static_cast<float>(value);
    return true;
  }

  // The opening bracket has already been taken with the key, so an immediate ']' means an empty
  // embedding.
  bool numbers(std::vector<float>& out) {
    if (take(']')) return true;
    do {
      if (!number(out.emplace_back())) return false;
    } while (take(','));
    return take(']');
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::vector<Chunk>> decodeIndexFile(std::string_view text) {
  // Must live as long as `text`, which may point into it while both readers run.
  std::string repaired;
  // Repair comes first because WrittenFormReader doesn't check the encoding, and the JSON parser
  // rejects invalid UTF-8.
  if (!isValidUTF8(text)) {
    repaired = validUTF8(text);
    text = repaired;
  }
  if (auto chunks = WrittenFormReader(text).read()) return std::move(*chunks);
  // Starts again from the first byte; nothing from the failed fast attempt is carried over.
  ChunkReader reader;
  bool parsed = json::Value::sax_parse(text.begin(), text.end(), &reader);
  // Syntax errors are reported ahead of type errors, even if the type error stood earlier in the
  // file. In both cases the chunks read so far are discarded.
  if (!parsed || reader.parse_error_) {
    return fail(reader.parse_error_.value_or("unexpected end of JSON input"));
  }
  if (reader.type_error_) return fail(*reader.type_error_);
  return std::move(reader.chunks_);
}

}  // namespace orvane::rag
