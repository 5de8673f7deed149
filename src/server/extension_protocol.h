// The extension protocol as plain functions on the locked `HubState`: each call is one step
// of one extension connection (open, one parsed frame, a timer, close). They never wait; what
// must be started afterwards comes back as a value for the connection task to start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/hub.h"
#include "server/links.h"

namespace kelmo {

inline constexpr std::size_t PROFILE_ID_MIN_LEN = 8;
inline constexpr std::size_t PROFILE_ID_MAX_LEN = 64;
inline constexpr std::size_t EXTENSION_VERSION_MAX_CHARS = 20;
inline constexpr std::uint64_t DUPLICATE_WINDOW_MS = 25000;
inline constexpr std::uint64_t URL_MEMORY_MS = 50000;
inline constexpr double AVG_MS_OLD_WEIGHT = 0.8;
inline constexpr double AVG_MS_NEW_WEIGHT = 0.2;

// What a handled step asks its connection task to start once the lock is released.
struct ExtensionFollowUp {
  // Start `larkbell_watchdog` for this sequence number.
  std::optional<std::uint64_t> larkbell_watchdog_seq;
};

// What a frame needs worked out before the lock: the verdict of a BROADCAST_DROP's link,
// which grows with the link's length and needs no state.
struct ExtensionPrepared {
  LinkVerdict link;  // refused unless the frame is a BROADCAST_DROP with a string url
};

// Registers a new extension socket; returns its id from `next_client_id`. The caller then
// starts the legacy grace timer for it.
ConnectionId open_extension_connection(HubState& state, SocketSender sender);
// The pure half of a frame's step, run before taking the lock.
ExtensionPrepared prepare_extension_message(const json& message);
// One frame that parsed as JSON, with what `prepare_extension_message` made of it. `now` is
// the time used by the duplicate filter and for acknowledgement latencies: read it under the
// lock, so stamps go in the order the lock is taken.
ExtensionFollowUp handle_extension_message(HubState& state, ConnectionId id, const json& message,
                                           const ExtensionPrepared& prepared, std::uint64_t now);
// The same with the frame prepared here, for tests; the first form reads `now_ms`.
ExtensionFollowUp handle_extension_message(HubState& state, ConnectionId id, const json& message);
ExtensionFollowUp handle_extension_message(HubState& state, ConnectionId id, const json& message,
                                           std::uint64_t now);
// The legacy grace timer of a connection has run out.
void legacy_grace_expired(HubState& state, ConnectionId id);
// The Larkbell watchdog for `seq` has run out.
void larkbell_watchdog_expired(HubState& state, std::uint64_t seq);
// The connection's read loop has ended: remove its record and release its profile.
void close_extension_connection(HubState& state, ConnectionId id);
// The exit: every extension connection and window client ends in one step, leaving the
// profiles as their closes one by one would (saved ones not connected since now, legacy ones
// gone), with the file saved once instead of once per close and nothing queued to the
// sockets, which close right after. Their memberships then find nothing left to undo.
void close_all_connections(HubState& state);

// 8 to 64 of A-Z a-z 0-9 "-" "_".
bool is_valid_profile_id(std::string_view id);
// "Perfil N" with the smallest N from 1 that no profile's name uses.
std::string new_profile_name(const std::vector<Profile>& profiles);
// round(0.8 * old + 0.2 * latency), or the latency when there is no average yet.
std::uint64_t updated_avg_ms(std::uint64_t old_avg, std::uint64_t latency);

}  // namespace kelmo
