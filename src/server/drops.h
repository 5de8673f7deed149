// Drop dispatch: number a drop, queue it to every reachable profile but the sender's, record
// it among the recent drops and tell the window. Called with the hub lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/hub.h"

namespace kelmo {

inline constexpr std::size_t RECENT_DROPS_LIMIT = 40;

// Returns the number of targets. The link is none only for a test drop.
std::uint64_t dispatch_drop(HubState& state, DropKind kind,
                            const std::optional<std::string>& url,
                            const std::optional<std::string>& sender_profile_id);

}  // namespace kelmo
