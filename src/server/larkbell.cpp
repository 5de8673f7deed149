/*
 * Records each Larkbell report under the hub lock, and tells extensions and windows only when the
 * status changes.
 */
#include "server/larkbell.h"

#include "server/sending.h"

namespace kelmo {

LarkbellReport set_larkbell_status(HubState& state, LarkbellStatus status,
                                   const std::optional<std::string>& profile_id) {
  // Bumped on every report, even one that changes nothing, so any older watchdog's seq stops
  // matching.
  const std::uint64_t seq = ++state.larkbell_seq;
  const bool connected = status == LarkbellStatus::connected;
  state.larkbell_profile_id = connected ? profile_id : std::nullopt;
  if (state.larkbell_status != status) {
    state.larkbell_status = status;
    const std::string_view text = larkbell_status_text(status);
    broadcast_to_extensions(state, json{{"action", "LARKBELL_SYNC_STATUS"}, {"status", text}});
    broadcast_to_ui(state.ui_clients, json{{"type", "larkbell"}, {"status", text}});
  }
  return {connected, seq};
}

void larkbell_watchdog_step(HubState& state, std::uint64_t seq) {
  // Only the watchdog of the latest report acts, and its own call bumps seq again.
  if (state.larkbell_seq == seq) set_larkbell_status(state, LarkbellStatus::disconnected, std::nullopt);
}

}  // namespace kelmo
