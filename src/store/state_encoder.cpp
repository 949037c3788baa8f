#include "store/state_encoder.h"

#include <utility>

namespace orvane {

namespace {
constexpr auto kStateFields = jsonFields(static_cast<const State*>(nullptr));
constexpr std::size_t kLists = std::tuple_size_v<decltype(kStateFields)>;
}  // namespace

std::string StateEncoder::encode(const State& state) {
  std::string out;
  encode(state, out);
  return out;
}

void StateEncoder::encode(const State& state, std::string& out) {
  out.clear();
  // Room for the changes of one group of saves without growing (and copying) the buffer.
  out.reserve(last_size_ + last_size_ / 8 + 4096);
  json::Writer w(out, json::Indent::Pretty);
  w.beginObject();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Every list of the state is always written (no field of State omits when empty).
    ((w.key(std::get<I>(kStateFields).key),
      std::get<I>(lists_).write(w, state.*(std::get<I>(kStateFields).member))),
     ...);
  }
  (std::make_index_sequence<kLists>{});
  w.endObject();
  last_size_ = out.size();
}

std::size_t StateEncoder::reused() const {
  return std::apply([](const auto&... list) { return (list.reused() + ...); }, lists_);
}

}  // namespace orvane
