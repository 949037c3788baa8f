// Makes a directory refuse new files and renames for as long as the object lives, also for
// root: as root through the immutable flag (root ignores permission bits but not that flag),
// otherwise through mode 0555. ok() is false when neither could be set (a file system without
// the flag); tests then skip.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace orvane::testing {

class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::string path) : path_(std::move(path)) {
    if (geteuid() == 0) {
      immutable_ = setImmutable(true);
      ok_ = immutable_;
    } else {
      ok_ = ::chmod(path_.c_str(), 0555) == 0;
    }
  }
  ~ReadOnlyDir() { release(); }
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  bool ok() const { return ok_; }

  // Makes the directory writable again (before the object ends).
  void release() {
    if (!ok_) return;
    if (immutable_)
      setImmutable(false);
    else
      ::chmod(path_.c_str(), 0755);
    ok_ = false;
  }

 private:
  bool setImmutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool ok_ = false;
  bool immutable_ = false;
};

}  // namespace orvane::testing
