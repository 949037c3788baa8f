// libFuzzer target: the e-mail text reader on arbitrary messages. Its text is clean (no NUL, no
// blank line ends, no run of empty lines, no white space around the whole), starts with the
// Subject and From lines, and is never much longer than the message.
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
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto text = orvane::documents::extractMail(message);
  if (!text) {
    check(!text.error().message.empty());
    return 0;
  }
  check(text->starts_with("Subject:"));
  check(text->find("\nFrom:") != std::string::npos);
  check(text->find('\0') == std::string::npos);
  check(text->find("\n\n\n") == std::string::npos);
  check(orvane::documents::cleanText(*text) == *text);
  // "Subject: \nFrom: \n\n" plus at most the message itself.
  check(text->size() <= message.size() + 20);
  return 0;
}
