// The state file's encoding, kept record by record from one save to the next: encode(state)
// gives exactly encodeState(state), but copies the encoding of every record that is unchanged
// since the last call instead of writing it again (see json::ListEncodings). Holds the flat form
// of the last encoded state's records and their bytes.
//
// Thread-safety: none; the store's saver owns it (one save at a time).
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_list_cache.h"
#include "store/records.h"

namespace orvane {

namespace state_encoder_detail {
template <class Fields>
struct ListsOf;
template <class... T>
struct ListsOf<std::tuple<json::Field<State, std::vector<T>>...>> {
  using type = std::tuple<json::ListEncodings<T>...>;
};
}  // namespace state_encoder_detail

class StateEncoder {
 public:
  std::string encode(const State& state);
  // The same into out (cleared first), whose buffer is reused when it is large enough.
  void encode(const State& state, std::string& out);

  // How many records the last encode copied from their kept encoding.
  std::size_t reused() const;

 private:
  using Lists =
      state_encoder_detail::ListsOf<decltype(jsonFields(static_cast<const State*>(nullptr)))>::type;
  Lists lists_;
  std::size_t last_size_ = 0;
};

}  // namespace orvane
