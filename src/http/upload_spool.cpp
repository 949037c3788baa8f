/*
 * Writes all parts end to end into one file and remembers where each begins and how long it is.
 * Open must succeed before the first Append, and BeginPart must come before the data of its part.
 * A failed write is remembered instead of returned, and Load then refuses, so a truncated form is
 * not handed on.
 */
#include "http/upload_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::http {

UploadSpool::~UploadSpool() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UploadSpool::Open() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without O_TMPFILE: a named file, removed at once.
    std::string path = dir + "/orvane-upload-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) return fail("upload spool: " + dir + ": " + std::string(std::strerror(errno)));
    ::unlink(path.c_str());
  }
  return {};
}

void UploadSpool::BeginPart() { parts_.push_back(Part{end_, 0}); }

void UploadSpool::Append(std::string_view data) {
  if (parts_.empty() || failed_) return;
  while (!data.empty()) {
    // A write may take fewer bytes than asked: with 10 bytes at end_ 100 and n = 4, end_ becomes
    // 104 and the other 6 follow there.
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(end_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return;
    }
    end_ += static_cast<std::size_t>(n);
    parts_.back().size += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool UploadSpool::Load(std::vector<UploadedFile>& files) const {
  if (failed_) return false;
  for (std::size_t i = 0; i < parts_.size() && i < files.size(); ++i) {
    std::string& out = files[i].content;
    out.resize(parts_[i].size);
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(parts_[i].offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the recorded size.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
  }
  return true;
}

}  // namespace orvane::http
