// A fault-injecting preload library for tests of the durable write path: loaded with
// LD_PRELOAD into the real server, it fails one kind of file-system call on one directory
// while a switch file exists, so a test can let start-up pass and then turn the fault on and
// off between requests.
//
//   ORVANE_FAULT         dir-open   open(dir, O_DIRECTORY) fails with EIO
//                        dir-sync   fsync/fdatasync of the directory fails with EIO
//                        rename     rename/renameat2 onto a path in the directory fails with EIO
//                        write      write/writev to a file in the directory fails with ENOSPC
//   ORVANE_FAULT_DIR     the directory
//   ORVANE_FAULT_SWITCH  the switch file: faults happen only while it exists
//
// Every other call passes to the C library unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool active(const char* kind) {
  const char* want = getenv("ORVANE_FAULT");
  const char* sw = getenv("ORVANE_FAULT_SWITCH");
  if (want == nullptr || sw == nullptr || strcmp(want, kind) != 0) return false;
  return access(sw, F_OK) == 0;
}

bool sameFile(const struct stat& a, const char* path) {
  struct stat b {};
  return path != nullptr && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isFaultDir(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && sameFile(st, getenv("ORVANE_FAULT_DIR"));
}

bool fdIsFaultDir(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && sameFile(st, getenv("ORVANE_FAULT_DIR"));
}

// True when the descriptor is a regular file directly inside the directory.
bool fdInFaultDir(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  char* slash = strrchr(target, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  return isFaultDir(target[0] ? target : "/");
}

// True when path names an entry directly inside the directory.
bool pathInFaultDir(const char* path) {
  if (path == nullptr) return false;
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", path);
  char* slash = strrchr(copy, '/');
  if (slash == nullptr) return isFaultDir(".");
  *slash = '\0';
  return isFaultDir(copy[0] ? copy : "/");
}

int failWith(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if ((flags & O_DIRECTORY) && active("dir-open") && isFaultDir(path)) return failWith(EIO);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int fsync(int fd) {
  if (active("dir-sync") && fdIsFaultDir(fd)) return failWith(EIO);
  static auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

int fdatasync(int fd) {
  if (active("dir-sync") && fdIsFaultDir(fd)) return failWith(EIO);
  static auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

int rename(const char* from, const char* to) {
  if (active("rename") && pathInFaultDir(to)) return failWith(EIO);
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
  if (active("rename") && todir == AT_FDCWD && pathInFaultDir(to)) return failWith(EIO);
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return real(fromdir, from, todir, to, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (active("write") && fdInFaultDir(fd)) return failWith(ENOSPC);
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* vec, int count) {
  if (active("write") && fdInFaultDir(fd)) return failWith(ENOSPC);
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return real(fd, vec, count);
}

}  // extern "C"
