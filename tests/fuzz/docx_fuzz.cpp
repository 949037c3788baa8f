// libFuzzer target: the DOCX text reader. The first byte chooses the form of the rest: taken as
// the whole file (the ZIP reader's paths), or as the XML of "word/document.xml" packed here into
// a valid ZIP container (the XML reader's paths, which mutated containers rarely reach). The
// reader answers a text or an error and never crashes, leaks or reads out of bounds; its text
// is clean.
#include <zlib.h>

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

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A ZIP file holding one stored (uncompressed) entry.
std::string storedZip(std::string_view name, std::string_view content) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  const auto size = static_cast<std::uint32_t>(content.size());
  std::string zip;
  put32(zip, 0x04034b50);  // local file header
  put16(zip, 20);
  put16(zip, 0);
  put16(zip, 0);  // stored
  put32(zip, 0);  // time and date
  put32(zip, crc);
  put32(zip, size);
  put32(zip, size);
  put16(zip, static_cast<std::uint32_t>(name.size()));
  put16(zip, 0);
  zip.append(name);
  zip.append(content);
  const auto directory = static_cast<std::uint32_t>(zip.size());
  put32(zip, 0x02014b50);  // central directory entry
  put16(zip, 20);
  put16(zip, 20);
  put16(zip, 0);
  put16(zip, 0);
  put32(zip, 0);
  put32(zip, crc);
  put32(zip, size);
  put32(zip, size);
  put16(zip, static_cast<std::uint32_t>(name.size()));
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 0);
  put32(zip, 0);
  put32(zip, 0);  // offset of the local header
  zip.append(name);
  const auto directory_size = static_cast<std::uint32_t>(zip.size()) - directory;
  put32(zip, 0x06054b50);  // end of central directory
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, directory_size);
  put32(zip, directory);
  put16(zip, 0);
  return zip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string packed;
  if (data[0] & 1) {
    packed = storedZip("word/document.xml", rest);
    rest = packed;
  }
  auto text = orvane::documents::extractDOCX(rest);
  if (!text) {
    check(!text.error().message.empty());
    return 0;
  }
  check(text->find('\0') == std::string::npos);
  check(orvane::documents::cleanText(*text) == *text);
  check(text->size() <= orvane::documents::kMaxDocxXml);
  return 0;
}
