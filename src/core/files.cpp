#include "core/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvane {

namespace {

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// Writes the pieces in order with as few system calls as the vector limit allows.
Status writePieces(int fd, std::span<const std::string_view> pieces, const std::string& path) {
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
  return {};
}

}  // namespace

Status writeFileDurably(const std::string& path, std::string_view data) {
  return writeFileDurably(path, std::span<const std::string_view>(&data, 1));
}

Status writeFileDurably(const std::string& path, std::span<const std::string_view> pieces) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoText("open", tmp));
  auto written = writePieces(fd, pieces, tmp);
  if (written && ::fsync(fd) != 0) written = fail(errnoText("sync", tmp));
  if (::close(fd) != 0 && written) written = fail(errnoText("close", tmp));
  if (!written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename " + tmp + " " + path + ": " + std::strerror(errno));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    bool missing = errno == ENOENT;
    return fail(errnoText("open", path), missing ? "ENOENT" : "");
  }
  std::string content;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = errnoText("read", path);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace orvane
