#include "server/profile_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "server/json_parse.h"
#include "server/text.h"

namespace kelmo {

ProfileFileCalls profile_file_calls = {::write, ::fdatasync, ::fsync, ::close, ::rename};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMP_MARK = ".tmp-";  // + the writing process's id
constexpr std::string_view KEPT_MARK = ".bad-";  // + the time it was moved aside, in ms

fs::path beside(const fs::path& target, std::string_view mark, std::string_view tail) {
  fs::path path = target;
  path += std::string(mark).append(tail);
  return path;
}

fs::path folder_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// Removes the temporary files of processes that no longer run. A live process's file may be
// a save in flight (another instance on the same folder), so it stays.
void remove_stale_temps(const fs::path& target) {
  const fs::path folder = folder_of(target);
  const std::string prefix = target.filename().string().append(TEMP_MARK);
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [last, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc{} || last != digits.data() + digits.size() || pid <= 0) continue;
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.push_back(it->path());
  }
  for (const fs::path& path : stale) fs::remove(path, ec);
}

// Moves the file that did not load aside. True when nothing of it is left to overwrite.
bool keep_unread_file(const fs::path& target) {
  const fs::path kept = beside(target, KEPT_MARK, std::to_string(now_ms()));
  std::error_code ec;
  // rename() would replace a file kept earlier under the same name.
  if (fs::symlink_status(kept, ec).type() != fs::file_type::not_found) return false;
  if (profile_file_calls.rename(target.c_str(), kept.c_str()) != 0)
    return errno == ENOENT;  // gone meanwhile
  std::cerr << target.filename().string() << " did not load; kept it as " << kept.string()
            << std::endl;
  return true;
}

// Writes the whole text to `fd`, flushes it to the disk and closes it: false when any of it
// failed. Only data on the disk may be renamed over the old file, or a power cut can leave an
// empty or cut file under the old name.
bool write_flush_close(int fd, std::string_view text) {
  const ProfileFileCalls& calls = profile_file_calls;
  while (!text.empty()) {
    const ssize_t written = calls.write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      calls.close(fd);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (calls.fdatasync(fd) != 0) {
    calls.close(fd);
    return false;
  }
  return calls.close(fd) == 0;
}

// Makes a rename in `folder` last through a power cut. If this fails the file is still whole,
// either the new one or the old one, so it does not fail the save.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  profile_file_calls.fsync(fd);
  profile_file_calls.close(fd);
}

// The DOM builder, and a key repeated within one entry object stops the parse: the file fails.
// Objects deeper inside an entry are skipped values, where repeats do not matter.
class ProfileTextReader : public BoundedJsonBuilder {
 public:
  using BoundedJsonBuilder::BoundedJsonBuilder;

  bool start_object(std::size_t elements) {
    if (!BoundedJsonBuilder::start_object(elements)) return false;
    if (depth() == ENTRY_DEPTH) entry_keys_.clear();
    return true;
  }
  bool key(json::string_t& value) {
    if (depth() == ENTRY_DEPTH && !entry_keys_.insert(value).second) return false;
    return BoundedJsonBuilder::key(value);
  }

 private:
  static constexpr std::size_t ENTRY_DEPTH = 2;  // inside the outer array
  std::set<std::string> entry_keys_;
};

// The reader's name for what it expects in place of an entry; only its own errors use it.
[[maybe_unused]] constexpr std::string_view profile_expecting = "struct Profile";

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_flag(const json& v) { return v.is_boolean(); }

// Only plain non-negative integers: nlohmann keeps those as unsigned; negatives, fractions,
// exponent forms and values past 64 bits come out as other number types.
bool read_count(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

// Applies the field at position `index` of the id..avgMs order.
bool read_field(std::size_t index, const json& v, Profile& p) {
  switch (index) {
    case 0: return read_text(v, p.id);
    case 1: return read_text(v, p.name);
    case 2: return read_text(v, p.version);
    case 3: return read_flag(v);
    case 4: return read_flag(v);
    case 5: return read_count(v, p.since);
    case 6: return read_count(v, p.received);
    case 7: return read_count(v, p.avg_ms);
  }
  return false;
}

constexpr const char* FIELD_KEYS[8] = {"id",        "name",  "version",  "legacy",
                                       "connected", "since", "received", "avgMs"};

std::optional<Profile> read_entry(const json& entry) {
  Profile p;
  if (entry.is_object()) {
    if (!entry.contains("id") || !entry.contains("name")) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
      auto it = entry.find(FIELD_KEYS[i]);
      if (it != entry.end() && !read_field(i, *it, p)) return std::nullopt;
    }
  } else if (entry.is_array()) {
    if (entry.size() < 2 || entry.size() > 8) return std::nullopt;
    for (std::size_t i = 0; i < entry.size(); ++i)
      if (!read_field(i, entry[i], p)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  p.connected = false;
  p.legacy = false;
  return p;
}

}  // namespace

std::optional<json> profile_to_saved_json(const Profile& p) {
  if (p.legacy) return std::nullopt;
  return json{{"avgMs", p.avg_ms}, {"id", p.id},       {"name", p.name},
              {"received", p.received}, {"since", p.since}, {"version", p.version}};
}

std::string saved_profiles_text(const std::vector<Profile>& profiles) {
  json list = json::array();
  for (const Profile& p : profiles)
    if (auto saved = profile_to_saved_json(p)) list.push_back(std::move(*saved));
  return list.dump(2, ' ', false, json::error_handler_t::replace);
}

void save_profiles(HubState& state) {
  const fs::path& target = state.profiles_path;
  const std::string text = saved_profiles_text(state.profiles);

  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);

  if (!state.profile_file.stale_temps_removed) {
    remove_stale_temps(target);
    state.profile_file.stale_temps_removed = true;
  }
  if (state.profile_file.keep_unread_file) {
    if (!keep_unread_file(target)) return;
    state.profile_file.keep_unread_file = false;
  }

  // A cut file would lose every profile at the next start (the reader is all or nothing), so
  // write beside it and rename over it.
  const fs::path temp = beside(target, TEMP_MARK, std::to_string(::getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (!write_flush_close(fd, text) || profile_file_calls.rename(temp.c_str(), target.c_str()) != 0) {
    fs::remove(temp, ec);
    return;
  }
  flush_folder(folder_of(target));
}

std::optional<std::vector<Profile>> parse_profiles_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  json doc;
  ProfileTextReader reader(doc);
  if (!sax_parse_json(text, reader) || !doc.is_array()) return std::nullopt;

  std::vector<Profile> profiles;
  profiles.reserve(doc.size());
  for (const json& entry : doc) {
    auto p = read_entry(entry);
    if (!p) return std::nullopt;
    profiles.push_back(std::move(*p));
  }
  return profiles;
}

LoadedProfiles load_profiles(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  // A save cannot replace a folder, so only a file (or what cannot be told) needs keeping.
  if (type == fs::file_type::not_found || type == fs::file_type::directory) return {};
  const LoadedProfiles unread{{}, true};
  if (!fs::is_regular_file(path, ec)) return unread;
  std::ifstream in(path, std::ios::binary);
  if (!in) return unread;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unread;
  auto profiles = parse_profiles_text(text);
  if (!profiles) return unread;
  return {std::move(*profiles), false};
}

}  // namespace kelmo
