// libFuzzer target: the JSON parser and the generic decoder on arbitrary text. Every text that
// parses must encode to a text that parses back to an equal value (compact and indented), the
// first-value reader must agree with the whole-text parser on a text that holds one value, and
// decoding into the state record may report a type error but never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "store/records.h"

namespace {

namespace json = orvane::json;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = json::parse(text);
  auto first = json::parseFirst(text);
  if (whole) {
    // The whole-text parser skips a leading byte order mark, the first-value reader does not.
    if (!text.starts_with("\xef\xbb\xbf")) check(first.has_value() && *first == *whole);
    for (auto indent : {json::Indent::Compact, json::Indent::Pretty}) {
      auto again = json::parse(json::encodeValue(*whole, indent));
      check(again.has_value() && *again == *whole);
      // The second encoding is final: a float -0 is written "-0" and reads back as the
      // integer 0, so only from then on are the bytes the same.
      std::string encoded = json::encodeValue(*again, indent);
      auto third = json::parse(encoded);
      check(third.has_value() && json::encodeValue(*third, indent) == encoded);
    }
    orvane::State state;
    (void)json::decodeValue(*whole, state);
    // What decoded encodes to a state file that decodes to the same encoding.
    std::string saved = json::encode(state);
    orvane::State reread;
    check(json::decodeAll(saved, reread).has_value());
    check(json::encode(reread) == saved);
  } else {
    check(!whole.error().message.empty());
  }
  if (first) (void)json::encodeValue(*first);
  return 0;
}
