// A WebSocket client on a plain socket for tests that need what a library client hides: one
// thread writing while another reads or nobody does, frames cut short, a half-close, and how
// the relay ended the connection as the kernel saw it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_harness.h"

namespace kelmo_test {

// A WebSocket client on a plain socket, so that one thread can write while another reads, or
// nobody does: the upgrade by hand, then masked text frames out and raw bytes in.
class RawWebSocket {
 public:
  RawWebSocket(std::uint16_t port, const std::string& path, const std::string& origin)
      : connection_(port, 4096) {
    if (!connection_.send(websocket_upgrade(port, path, origin))) return;
    const std::optional<std::string> head = connection_.read_until("\r\n\r\n");
    upgraded_ = head && head->starts_with("HTTP/1.1 101");
  }
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  bool upgraded() const { return upgraded_; }

  // One text message as one masked frame; blocks while the relay does not read. False once
  // the connection is gone.
  bool send_text(std::string_view payload) { return send_all(frame(payload)); }
  // A masked text frame with a key of zeros, so the payload goes as it is.
  static std::string frame(std::string_view payload) {
    std::string out = "\x81";
    if (payload.size() < 126) {
      out += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    out.append(4, '\0');
    out.append(payload);
    return out;
  }
  bool send_all(std::string_view bytes) { return connection_.send(bytes); }
  // The bytes that came up to and including the first `marker`; none when it did not come in
  // time or the connection ended first.
  std::optional<std::string> read_until(std::string_view marker,
                                        std::chrono::milliseconds deadline = 10s) {
    return connection_.read_until(marker, deadline);
  }

  // Takes up to `limit` bytes of what has come, without waiting; false once the connection
  // has ended.
  bool read_some(std::size_t limit) {
    std::string chunk(limit, '\0');
    const ssize_t n = ::recv(connection_.fd(), chunk.data(), limit, MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  // Ends a send that is blocked on the relay, from another thread.
  void cut() { ::shutdown(connection_.fd(), SHUT_RDWR); }
  // Ends the client's side only: the relay reads the end of the stream, and the client may
  // still read.
  void half_close() { ::shutdown(connection_.fd(), SHUT_WR); }

  int fd() const { return connection_.fd(); }
  std::uint16_t local_port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(connection_.fd(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }

 private:
  RawConnection connection_;
  bool upgraded_ = false;
};

// The states, as /proc/net/tcp numbers them, of the sockets on loopback from `local_port` to
// `remote_port` that the kernel still holds.
inline std::vector<int> tcp_states(std::uint16_t local_port, std::uint16_t remote_port) {
  std::vector<int> states;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x", &local, &remote, &state) == 3 &&
        local == local_port && remote == remote_port)
      states.push_back(static_cast<int>(state));
  }
  return states;
}

// How a connection ended, as its client's socket sees it once it reads what is left: the
// error of the failed read (ECONNRESET after a reset), 0 for an orderly end, none while it is
// still open at the deadline. What it read is added to `received`, when given.
inline std::optional<int> end_of_stream(int fd, std::chrono::milliseconds deadline = 10s,
                                        std::string* received = nullptr) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char chunk[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0 && received) received->append(chunk, static_cast<std::size_t>(n));
    if (n == 0) return 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
  }
  return std::nullopt;
}

}  // namespace kelmo_test
