// Lookups in the account database (passwd, group), which may be local files or a directory
// service: reentrant, with their strings in a buffer the caller keeps.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmo {

// The account entry of `uid`, its strings in `buffer`; whether there is one.
bool find_user(uid_t uid, passwd& entry, std::vector<char>& buffer);

// The group entry of `gid`, its strings in `buffer`; whether there is one.
bool find_group(gid_t gid, group& entry, std::vector<char>& buffer);

// The home folder of the user's account entry, when it is an absolute path.
std::optional<std::string> account_home_folder();

}  // namespace kelmo
