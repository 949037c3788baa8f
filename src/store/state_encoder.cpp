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
  reused_lists_ = 0;
  reused_records_ = 0;
  auto one = [&](auto& kept, const auto& list) {
    // Every list of the state is always written (no field of State omits when empty).
    if (kept.last != nullptr && list.share() == kept.last && kept.form == w.form()) {
      w.encoded(kept.bytes);
      ++reused_lists_;
      reused_records_ += list.size();
      return;
    }
    kept.form = w.form();
    const std::size_t start = out.size();
    kept.records.write(w, list);
    reused_records_ += kept.records.reused();
    kept.bytes.assign(out, start, out.size() - start);
    kept.last = list.share();
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((w.key(std::get<I>(kStateFields).key),
      one(std::get<I>(lists_), state.*(std::get<I>(kStateFields).member))),
     ...);
  }
  (std::make_index_sequence<kLists>{});
  w.endObject();
  last_size_ = out.size();
}

std::size_t StateEncoder::reused() const { return reused_records_; }

}  // namespace orvane
