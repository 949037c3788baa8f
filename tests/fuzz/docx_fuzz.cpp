// libFuzzer target: the DOCX text reader on arbitrary containers. It answers a text or an error
// and never crashes, leaks or reads out of bounds; its text is clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "documents/extract.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  auto text = orvane::documents::extractDOCX(file);
  if (!text) {
    check(!text.error().message.empty());
    return 0;
  }
  check(text->find('\0') == std::string::npos);
  check(orvane::documents::cleanText(*text) == *text);
  check(text->size() <= orvane::documents::kMaxDocxXml);
  return 0;
}
