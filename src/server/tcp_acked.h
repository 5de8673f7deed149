// What a TCP peer has acknowledged of a socket's output, as the kernel counts it: once the
// peer's receive buffer is full, the count grows only as the peer's program reads, and it
// stands still when that program stops. The progress watch reads it to tell a slow reader
// from one that has stopped, without reshaping what goes on the wire, and to choose how a
// connection ends.
#pragma once

#include <cstdint>
#include <optional>

namespace kelmo {

// The bytes the peer of the TCP socket `fd` has acknowledged so far; none when the kernel
// does not say (a closed or non-TCP descriptor).
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

// The bytes written to `fd` that its peer has not acknowledged yet, whether sent or still
// waiting in the kernel (a FIN counts as one); none when the kernel does not say.
std::optional<std::uint64_t> tcp_bytes_unacked(int fd);

}  // namespace kelmo
