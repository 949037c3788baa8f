/*
 * Sends one datagram to the Unix socket named in the environment, using a fresh socket for each
 * call.
 */
#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvane {

Result<void> notifyServiceManager(std::string_view message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  std::string path(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves room for the terminating zero that the
  // zeroed addr supplies.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) {
    return std::unexpected(Error("NOTIFY_SOCKET: unbrauchbare Adresse " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length covers only the bytes in use: "@ab" counts 3 bytes of name, "/ab" counts 4 with its
  // zero.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: no terminating zero counts
  } else {
    length += 1;
  }

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error(std::string("NOTIFY_SOCKET: ") + std::strerror(errno)));
  ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), length);
  // close() may overwrite errno, so the value from sendto is kept first.
  int saved = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(message.size())) {
    return std::unexpected(Error(std::string("NOTIFY_SOCKET: ") + std::strerror(saved)));
  }
  return {};
}

}  // namespace orvane
