#include "server/profile_file.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "server/text.h"

namespace kelmo {

namespace {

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

void save_profiles(const HubState& state) {
  namespace fs = std::filesystem;
  const fs::path& target = state.profiles_path;
  const std::string text = saved_profiles_text(state.profiles);

  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);

  // A cut file would lose every profile at the next start (the reader is all or nothing), so
  // write beside it and rename over it.
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return;
    }
  }
  fs::rename(temp, target, ec);
  if (ec) fs::remove(temp, ec);
}

std::vector<Profile> parse_profiles_text(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return {};

  // A key repeated within one entry makes the file fail; deeper objects are skipped values.
  bool repeated_key = false;
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key:
        if (depth == 2 && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second)
          repeated_key = true;
        break;
      default: break;
    }
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated_key || !doc.is_array()) return {};

  std::vector<Profile> profiles;
  profiles.reserve(doc.size());
  for (const json& entry : doc) {
    auto p = read_entry(entry);
    if (!p) return {};
    profiles.push_back(std::move(*p));
  }
  return profiles;
}

std::vector<Profile> load_profiles(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_profiles_text(text);
}

}  // namespace kelmo
