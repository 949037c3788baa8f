/*
 * Copies the stretches of a model answer that lie outside its reasoning blocks, searching tags in
 * a lower-cased copy.
 */
#include "text/model_text.h"

#include "core/strings.h"

namespace orvane {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

}  // namespace

std::string stripThinkBlocks(std::string_view text) {
  // ASCII lower-casing keeps byte offsets, so positions found here also fit text.
  std::string lower = asciiLower(text);
  std::string out;
  std::size_t pos = 0;
  auto firstOpen = lower.find(kOpen);
  auto firstClose = lower.find(kClose);
  // With no opening tag firstOpen is npos, so a lone closing tag passes too.
  if (firstClose != std::string::npos && firstClose < firstOpen) pos = firstClose + kClose.size();
  while (pos < text.size()) {
    auto open = lower.find(kOpen, pos);
    if (open == std::string::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    auto close = lower.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    pos = close + kClose.size();
  }
  return std::string(trimSpace(out));
}

}  // namespace orvane
