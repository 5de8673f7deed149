#include "main/accounts.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kelmo {

namespace {

// Calls `lookup`, one of the reentrant account lookups (getpwuid_r, getgrgid_r), with `buffer`
// grown while it is too small; whether it found `entry`, whose strings live in `buffer`.
template <typename Entry, typename Lookup>
bool find_entry(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int result = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return result == 0 && found;
  }
}

}  // namespace

bool find_user(uid_t uid, passwd& entry, std::vector<char>& buffer) {
  return find_entry([uid](passwd* user, char* data, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, user, data, size, found);
  }, entry, buffer);
}

bool find_group(gid_t gid, group& entry, std::vector<char>& buffer) {
  return find_entry([gid](group* found_group, char* data, std::size_t size, group** found) {
    return ::getgrgid_r(gid, found_group, data, size, found);
  }, entry, buffer);
}

std::optional<std::string> account_home_folder() {
  std::vector<char> buffer;
  passwd entry{};
  if (!find_user(::geteuid(), entry, buffer) || !entry.pw_dir || entry.pw_dir[0] != '/')
    return std::nullopt;
  return std::string(entry.pw_dir);
}

}  // namespace kelmo
