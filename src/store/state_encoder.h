// The state file's encoding, kept from one save to the next: encode(state) gives exactly
// encodeState(state), but copies the encoding of every list that is the very list encoded last
// time (shared, see CowList) and, within a list that changed, of every record that is unchanged
// since the last call (see json::ListEncodings). Holds the flat form of the last encoded state's
// records and their bytes, and a reference to each list it last encoded with that list's bytes.
//
// Thread-safety: none; the store's saver owns it (one save at a time).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_list_cache.h"
#include "store/records.h"

namespace orvane {

namespace state_encoder_detail {
template <class Fields>
struct ListsOf;
// One list's kept encodings and the list they were last made from.
template <class T>
struct KeptList {
  json::ListEncodings<T> records;
  std::shared_ptr<const void> last;  // keeps the address unique while it is compared
  json::Writer::Form form{};
  std::string bytes;  // the encoding of `last`
};
template <class... T>
struct ListsOf<std::tuple<json::Field<State, CowList<T>>...>> {
  using type = std::tuple<KeptList<T>...>;
};
}  // namespace state_encoder_detail

class StateEncoder {
 public:
  std::string encode(const State& state);
  // The same into out (cleared first), whose buffer is reused when it is large enough.
  void encode(const State& state, std::string& out);

  // How many records the last encode copied from their kept encoding, and how many whole lists
  // it copied because they were shared with the state encoded before.
  std::size_t reused() const;
  std::size_t reusedLists() const { return reused_lists_; }

 private:
  using Lists =
      state_encoder_detail::ListsOf<decltype(jsonFields(static_cast<const State*>(nullptr)))>::type;
  Lists lists_;
  std::size_t last_size_ = 0;
  std::size_t reused_lists_ = 0;
  std::size_t reused_records_ = 0;
};

}  // namespace orvane
