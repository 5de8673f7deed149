// The relay's timer durations. Tests shorten them through `RelayTimings`; its defaults are
// the real ones.
#pragma once

#include <chrono>

namespace kelmo {

// From the opening of an extension socket to the legacy identity of one that never said who
// it is.
inline constexpr std::chrono::milliseconds LEGACY_GRACE_MS{1500};
// Lifetime of a Larkbell heartbeat.
inline constexpr std::chrono::seconds LARKBELL_WATCHDOG_SECS{15};
// One deadline for the whole probe of a busy port.
inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT_MS{1500};
// What an HTTP connection gets for each step before it is closed: its next header (from the
// opening or the last reply), a body, a reply's write, the wait for its close after a refusal.
// Beast has no such default of its own. An upgraded WebSocket is held to the progress watch
// instead (progress_watch.h).
inline constexpr std::chrono::seconds HTTP_IDLE_SECS{30};

struct RelayTimings {
  std::chrono::milliseconds legacy_grace = LEGACY_GRACE_MS;
  std::chrono::milliseconds larkbell_watchdog = LARKBELL_WATCHDOG_SECS;
  std::chrono::milliseconds probe_deadline = PORT_PROBE_TIMEOUT_MS;
  std::chrono::milliseconds http_idle = HTTP_IDLE_SECS;
};

}  // namespace kelmo
