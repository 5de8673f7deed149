#include "server/hub.h"

#include <algorithm>
#include <chrono>

namespace kelmo {

Profile* find_profile(std::vector<Profile>& profiles, std::string_view id) {
  for (Profile& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const Profile& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

Profile* find_profile(ProfileList& profiles, std::string_view id) { return profiles.find(id); }
const Profile* find_profile(const ProfileList& profiles, std::string_view id) { return profiles.find(id); }

ProfileList::ProfileList(std::vector<Profile> profiles) : items_(std::move(profiles)) { reindex(); }

void ProfileList::push_back(Profile profile) {
  items_.push_back(std::move(profile));
  first_.try_emplace(items_.back().id, items_.size() - 1);
}

Profile* ProfileList::find(std::string_view id) {
  auto it = first_.find(id);
  return it == first_.end() ? nullptr : &items_[it->second];
}

const Profile* ProfileList::find(std::string_view id) const {
  auto it = first_.find(id);
  return it == first_.end() ? nullptr : &items_[it->second];
}

std::uint64_t ProfileList::connected_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(items_.begin(), items_.end(), [](const Profile& p) { return p.connected; }));
}

void ProfileList::reindex() {
  first_.clear();
  for (std::size_t i = 0; i < items_.size(); ++i) first_.try_emplace(items_[i].id, i);
}

void DropRecord::index_targets() {
  acks_.clear();
  acks_.reserve(targets.size());
  for (const std::string& target : targets) acks_.emplace(target, std::nullopt);
}

bool DropRecord::record_ack(std::string_view profile_id, std::uint64_t latency) {
  auto it = acks_.find(profile_id);
  if (it == acks_.end() || it->second) return false;
  it->second = latency;
  return true;
}

std::string_view drop_kind_text(DropKind kind) {
  switch (kind) {
    case DropKind::profile: return "profile";
    case DropKind::larkbell: return "larkbell";
    case DropKind::shortcut: return "shortcut";
    case DropKind::monitor: return "monitor";
    case DropKind::manual: return "manual";
    case DropKind::test: return "test";
  }
  return "profile";
}

std::string_view larkbell_status_text(LarkbellStatus status) {
  switch (status) {
    case LarkbellStatus::disabled: return "disabled";
    case LarkbellStatus::connected: return "connected";
    case LarkbellStatus::disconnected: return "disconnected";
  }
  return "disabled";
}

json DropRecord::to_json() const {
  json acks = json::object();
  for (const auto& [profile_id, latency] : acks_)
    if (latency) acks[std::string(profile_id)] = *latency;
  return json{{"id", id},
              {"url", url ? json(*url) : json(nullptr)},
              {"at", at},
              {"source", {{"kind", drop_kind_text(source_kind)},
                          {"profileId", source_profile_id ? json(*source_profile_id) : json(nullptr)}}},
              {"targets", targets},
              {"missed", missed},
              {"acks", std::move(acks)}};
}

DropRecord& RecentDrops::push_front(DropRecord record, std::size_t limit) {
  records_.push_front(std::move(record));
  DropRecord& added = records_.front();
  by_id_[added.id] = &added;
  while (records_.size() > limit) {
    by_id_.erase(records_.back().id);
    records_.pop_back();
  }
  return added;
}

DropRecord* RecentDrops::find(std::string_view id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

json profile_to_json(const Profile& p) {
  return json{{"id", p.id},           {"name", p.name},     {"version", p.version},
              {"legacy", p.legacy},   {"connected", p.connected}, {"since", p.since},
              {"received", p.received}, {"avgMs", p.avg_ms}};
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string to_compact_text(const json& value) {
  // Every string the relay writes is valid UTF-8 already; replace guards against a slip.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kelmo
