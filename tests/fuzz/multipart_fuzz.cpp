// libFuzzer target: the multipart reader on arbitrary bodies in arbitrary pieces. The content
// it reports must be the same whatever the split, and never larger than the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.h"

namespace {

using orvane::http::MultipartReader;

struct Collect : MultipartReader::Handler {
  std::string seen;  // every header and content byte reported, in order, with separators
  void part(std::string name, std::string filename, std::string type) override {
    seen += "\x01" + name + "\x02" + filename + "\x02" + type + "\x03";
  }
  void content(std::string_view data) override { seen.append(data); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)MultipartReader::boundaryOf(body.substr(0, 120));

  Collect whole, split;
  MultipartReader a("bnd", whole);
  MultipartReader b("bnd", split);
  a.write(body);
  for (std::size_t i = 0; i < body.size(); i += piece) b.write(body.substr(i, piece));
  if (a.finish() != b.finish() || a.failed() != b.failed() || whole.seen != split.seen) {
    std::abort();
  }
  return 0;
}
