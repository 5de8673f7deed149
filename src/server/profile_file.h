// profiles.json: the saved (non-legacy) profiles as a 2-space pretty JSON array. The writer
// never fails towards its callers; the reader is all or nothing and never reports an error.
// A file that existed but did not load is moved aside to "profiles.json.bad-{ms}" by the
// first save, never overwritten.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/hub.h"

namespace kelmo {

// The six-key saved form of a profile, or none for a legacy one.
std::optional<json> profile_to_saved_json(const Profile& profile);
// The whole file text for a profile list ("[]" when nothing is saved).
std::string saved_profiles_text(const std::vector<Profile>& profiles);
// Writes `profiles` to `profiles_path` through a temporary file, flushed to the disk before it
// is renamed over the old one; failures are ignored and leave the old file whole. First keeps
// a file that did not load (see `ProfileFileDuty`): when that fails, this save writes nothing.
// Called with the hub lock held.
void save_profiles(HubState& state);

// The system calls through which a save writes, flushes, closes and renames its files (the
// keep-aside included). They are the system's own; tests swap them to make one step fail.
struct ProfileFileCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};
extern ProfileFileCalls profile_file_calls;

struct LoadedProfiles {
  std::vector<Profile> profiles;
  // Something other than a folder was at the path and it did not load.
  bool unread_file = false;
};
// The start-up reader: the profiles of the file, each not connected and not legacy, or an
// empty list on any problem. It writes nothing.
LoadedProfiles load_profiles(const std::filesystem::path& path);
// The same rules on text already read; none when the file fails.
std::optional<std::vector<Profile>> parse_profiles_text(std::string_view text);

}  // namespace kelmo
