// Binding an extension connection to a profile, the temporary identity of an extension that
// never says who it is, and renaming. Everything here runs with the hub lock held; the grace
// timer itself lives with the connection and calls `assign_legacy_identity` when it fires.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/hub.h"

namespace kelmo {

inline constexpr std::size_t PROFILE_NAME_MAX_CHARS = 24;
inline constexpr std::string_view LEGACY_VERSION_TEXT = "1.4.9 o anterior";

// Binds connection `id` to `profile` (handed over whole): closes an older connection of the
// same profile, stores and saves the profile, and sends NAME, PEERS and the Larkbell status.
// A connection that held another profile releases it first.
void bind_profile(HubState& state, ConnectionId id, Profile profile);

// Gives an unbound, open connection the next "Chrome #n" identity; otherwise does nothing.
void assign_legacy_identity(HubState& state, ConnectionId id);

// Sets a profile's name: trimmed, at most 24 characters; an empty name or an unknown id
// changes nothing. A saved profile is written to the file and its extension told.
void rename_profile(HubState& state, std::string_view profile_id, std::string_view raw_name);

// What a profile that lost its binding leaves behind: a legacy one is removed (with
// "profile-remove"); a saved one is marked not connected since now, saved and published.
// The caller has already dropped the binding and sends PEERS itself where it must.
void release_profile(HubState& state, const std::string& profile_id);

}  // namespace kelmo
