// The shared Larkbell status: which profile's announcer last reported, and whether it is
// alive. Every report bumps `larkbell_seq`, so only the watchdog of the latest report fires.
// Called with the hub lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/hub.h"

namespace kelmo {

struct LarkbellReport {
  bool connected = false;   // the status given was "connected": start a watchdog for `seq`
  std::uint64_t seq = 0;    // `larkbell_seq` after this report
};

// `status` is connected or disconnected. On a change of status every extension gets
// LARKBELL_SYNC_STATUS and every window client a "larkbell" event.
LarkbellReport set_larkbell_status(HubState& state, LarkbellStatus status,
                                   const std::optional<std::string>& profile_id);

// The watchdog's one step after its wait: falls to "disconnected" unless a newer report came.
void larkbell_watchdog_step(HubState& state, std::uint64_t seq);

}  // namespace kelmo
