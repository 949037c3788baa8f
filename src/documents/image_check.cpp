// The check an image passes before tesseract sees it: tesseract takes a file its image library
// cannot read for a list of image paths and reads those, so the file must decode as an image
// with that same library (leptonica) first.
#include <leptonica/allheaders.h>

#include <cstdint>
#include <string>

#include "documents/extract.h"

namespace orvane::documents {

Result<void> checkImageForOCR(std::string_view data) {
  if (!hasImageSignature(data)) return fail(std::string(kNotAnImage));
  // Leptonica reports every unreadable file on standard error; its answer is enough here.
  static const bool quiet = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    return true;
  }();
  (void)quiet;
  const auto* bytes = reinterpret_cast<const l_uint8*>(data.data());
  l_int32 format = IFF_UNKNOWN, width = 0, height = 0, bits = 0, samples = 0, colormap = 0;
  if (pixReadHeaderMem(bytes, data.size(), &format, &width, &height, &bits, &samples, &colormap) !=
          0 ||
      format == IFF_UNKNOWN || width <= 0 || height <= 0) {
    return fail(std::string(kNotAnImage));
  }
  // The header says how much decoding takes; a file that claims more is refused unread.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxOCRPixels) {
    return fail(std::string(kImageTooLarge));
  }
  PIX* pix = pixReadMem(bytes, data.size());
  if (pix == nullptr) return fail(std::string(kNotAnImage));
  pixDestroy(&pix);
  return ok();
}

}  // namespace orvane::documents
