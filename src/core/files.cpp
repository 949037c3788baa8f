#include "core/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace orvane {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close(const std::string& path) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(errnoText("close", path));
  return ok();
}

std::string errnoText(std::string_view op, std::string_view path) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errno);
  return text;
}

Result<void> makeDirectories(const std::string& dir) {
  std::filesystem::path current;
  for (const auto& part : std::filesystem::path(dir)) {
    current /= part;
    if (part.empty() || part == ".") continue;
    if (::mkdir(current.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return fail(errnoText("mkdir", current.string()));
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return fail(errnoText("mkdir", current.string()));
    }
  }
  return ok();
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

namespace {

// How writeFileDurably put the new file in place.
enum class Replaced { Exchanged, Renamed, Created };

// Writes the pieces in order with as few system calls as the vector limit allows.
Result<void> writePieces(int fd, std::span<const std::string_view> pieces,
                         const std::string& path) {
  std::vector<iovec> vec;
  vec.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  while (next < pieces.size()) {
    vec.clear();
    size_t bytes = 0;
    for (; next < pieces.size() && vec.size() < IOV_MAX; ++next) {
      if (pieces[next].empty()) continue;
      vec.push_back(iovec{const_cast<char*>(pieces[next].data()), pieces[next].size()});
      bytes += pieces[next].size();
    }
    size_t first = 0;
    while (bytes > 0) {
      ssize_t n = ::writev(fd, vec.data() + first, static_cast<int>(vec.size() - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoText("write", path));
      }
      auto done = static_cast<size_t>(n);
      bytes -= done;
      // A short write: skip what went out and go on from the middle of a piece.
      while (first < vec.size() && done >= vec[first].iov_len) done -= vec[first++].iov_len;
      if (first < vec.size()) {
        vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + done;
        vec[first].iov_len -= done;
      }
    }
  }
  return ok();
}

}  // namespace

Result<void> writeFileDurably(const std::string& path, std::string_view data) {
  return writeFileDurably(path, std::span<const std::string_view>(&data, 1));
}

Result<void> writeFileDurably(const std::string& path, std::span<const std::string_view> pieces) {
  const std::string tmp = path + ".tmp";
  std::string dir = std::filesystem::path(path).parent_path().string();
  // push_back, not = ".": GCC 12 sees a false -Wstringop-overflow in the assignment.
  if (dir.empty()) dir.push_back('.');
  // A directory that cannot be opened cannot be synced, and without that sync the new name may
  // not survive a power cut: the write fails before anything is touched.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return fail(errnoText("open", dir));

  auto failed = [&](Result<void> error) {
    ::unlink(tmp.c_str());
    return error;
  };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return failed(fail(errnoText("open", tmp)));
  auto written = writePieces(fd.get(), pieces, tmp);
  if (written && ::fsync(fd.get()) != 0) written = fail(errnoText("sync", tmp));
  if (auto closed = fd.close(tmp); !closed && written) written = closed;
  if (!written) return failed(written);

  // The new file takes the name by an exchange, so the old one stays at tmp until the
  // directory sync has made the change durable, and is put back if that sync fails. Where the
  // file system cannot exchange, or there is no old file yet, a plain rename does.
  Replaced replaced = Replaced::Exchanged;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    replaced = errno == ENOENT ? Replaced::Created : Replaced::Renamed;
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return failed(fail(errnoText("rename " + tmp, path)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return failed(fail(errnoText("rename " + tmp, path)));
    }
  }
  if (::fsync(dfd.get()) != 0) {
    auto error = fail(errnoText("sync", dir));
    // Back to the names the disk last held for sure: the old file, or none.
    if (replaced == Replaced::Exchanged) {
      ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    } else if (replaced == Replaced::Created) {
      ::unlink(path.c_str());
    }
    return failed(error);
  }
  if (replaced == Replaced::Exchanged) ::unlink(tmp.c_str());  // the old version
  return ok();
}

void removeLeftoverTemp(const std::string& path) { ::unlink((path + ".tmp").c_str()); }

Result<void> overwriteFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return fail(errnoText("open", path));
  if (auto written = writeAll(fd.get(), data, path); !written) return written;
  return fd.close(path);
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    bool missing = errno == ENOENT;
    return fail(errnoText("open", path), missing ? std::string(kErrorFileNotFound) : "");
  }
  std::string content;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read", path));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace orvane
