#include "server/larkbell.h"

#include "server/fanout.h"

namespace kelmo {

LarkbellReport set_larkbell_status(HubState& state, std::string_view status,
                                   const std::optional<std::string>& profile_id) {
  const std::uint64_t seq = ++state.larkbell_seq;
  const bool connected = status == "connected";
  state.larkbell_profile_id = connected ? profile_id : std::nullopt;
  if (state.larkbell_status != status) {
    state.larkbell_status = std::string(status);
    broadcast_to_extensions(state, json{{"action", "LARKBELL_SYNC_STATUS"}, {"status", status}});
    broadcast_to_ui(state.ui_clients, json{{"type", "larkbell"}, {"status", status}});
  }
  return {connected, seq};
}

void larkbell_watchdog_step(HubState& state, std::uint64_t seq) {
  if (state.larkbell_seq == seq) set_larkbell_status(state, "disconnected", std::nullopt);
}

}  // namespace kelmo
