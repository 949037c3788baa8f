// Error values shared by every subsystem.
//
// Errors are returned, never thrown across subsystem borders: a function that can fail returns
// Result<T> (Result<void> when there is no value). The message is the text the system shows or
// wraps, ready for a log line or an HTTP answer. `code` is only set where a caller must tell
// errors apart (for example "no chat model" in the LLM client); codes are named constants
// spelled "<subsystem>.<what>", declared beside the code that returns them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

struct Error {
  std::string message;
  std::string code;  // empty unless a caller needs to recognise the error

  Error() = default;
  explicit Error(std::string msg, std::string c = {})
      : message(std::move(msg)), code(std::move(c)) {}
};

template <class T>
using Result = std::expected<T, Error>;

// readFile: the file does not exist.
inline constexpr std::string_view kErrorFileNotFound = "file.not_found";

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}

inline Result<void> ok() { return {}; }

}  // namespace orvane
