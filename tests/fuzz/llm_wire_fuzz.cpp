// libFuzzer target: the LLM server's answers as the client decodes them (chat, embeddings,
// model list and the model choice over it) and tool-call functions on their own. A decoded tool
// call always carries an object of arguments, and a decoded chat turn encodes to a request message
// that decodes back to the same turn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "llm/model_selection.h"
#include "llm/wire.h"

namespace {

namespace json = orvane::json;
namespace llm = orvane::llm;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  llm::chatResponse chat;
  if (json::decodeAll(body, chat)) {
    for (const auto& call : chat.Message.ToolCalls) check(call.Function.Arguments.is_object());
    std::string encoded = json::encode(chat.Message);
    llm::Turn again;
    check(json::decodeAll(encoded, again).has_value());
    check(json::encode(again) == encoded);
  }

  llm::embedResponse embed;
  (void)json::decodeAll(body, embed);
  llm::tagsResponse tags;
  if (json::decodeAll(body, tags)) {
    // The model choice over the listed names (requested by name, and automatically): what is
    // chosen is always one of them.
    std::vector<std::string> installed;
    for (const auto& entry : tags.Models) installed.push_back(entry.Name);
    const std::string requested = installed.empty() ? "auto" : installed.back() + ":latest";
    for (bool embedding : {false, true}) {
      for (const std::string& want : {requested, std::string("auto")}) {
        auto [name, exact] = llm::chooseRequested(want, installed, embedding);
        check(name.empty() ||
              std::find(installed.begin(), installed.end(), name) != installed.end());
        check(!exact || !name.empty());
      }
    }
  }

  if (auto value = json::parse(body)) {
    llm::ToolFunctionCall call;
    if (llm::decodeToolFunctionCall(*value, call)) check(call.Arguments.is_object());
  }
  return 0;
}
