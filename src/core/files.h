// The one home of the system's file-system access: whole-file reads, durable whole-file
// replacement, overwriting an existing file, creating directories, and the owning descriptor.
// Every error text has the form "<operation> <path>: <strerror text>".
// All functions are thread-safe (they share no state); a UniqueFd belongs to one owner.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace orvane {

// An owned file descriptor, closed when the owner goes away. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1);
  // Closes the descriptor and reports the close error, for writers that must know the data
  // reached the file. Afterwards the wrapper holds none.
  Result<void> close(const std::string& path);

 private:
  int fd_ = -1;
};

// "<op> <path>: <strerror(errno)>", read from errno at the time of the call.
std::string errnoText(std::string_view op, std::string_view path);

// Creates dir and its missing parents, each with permission 0755 (before the umask). An
// existing directory is fine; an existing file of that name fails with "mkdir <path>: Not a
// directory". An empty dir does nothing.
Result<void> makeDirectories(const std::string& dir);

// Writes all of data to fd, retrying after interruptions. Errors: "write <path>: ...".
Result<void> writeAll(int fd, std::string_view data, const std::string& path);

// Writes data to "<path>.tmp" (permission 0600 when created), syncs it to disk, renames it over
// path and syncs the directory, so the file holds either the old or the new complete version
// even after a power cut. Every step counts, the directory's open and sync included: on error
// path names the old file again (where the file system can exchange names; elsewhere a failed
// directory sync after the rename leaves the new one) and "<path>.tmp" is removed.
Result<void> writeFileDurably(const std::string& path, std::string_view data);
// The same for a file made of pieces written one after another (no joined copy in memory).
Result<void> writeFileDurably(const std::string& path, std::span<const std::string_view> pieces);

// Removes a "<path>.tmp" that a crash during writeFileDurably left behind (start-up).
void removeLeftoverTemp(const std::string& path);

// Replaces the content of an existing file (no creation, no sync): for temporary files made by
// createTempFile. Errors: "open/write/close <path>: ...".
Result<void> overwriteFile(const std::string& path, std::string_view data);

// Reads a whole file. The error code kErrorFileNotFound marks a missing file.
Result<std::string> readFile(const std::string& path);

}  // namespace orvane
