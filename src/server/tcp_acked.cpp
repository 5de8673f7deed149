// Kept apart from Asio: <linux/tcp.h>, whose tcp_info has tcpi_bytes_acked, clashes with the
// <netinet/tcp.h> that Asio includes, and glibc's tcp_info lacks the field.
#include "server/tcp_acked.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace kelmo {

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills a shorter struct without the field.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> tcp_bytes_unacked(int fd) {
  int bytes = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace kelmo
