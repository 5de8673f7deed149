/*
 * Implements the hub's spinning lock, the id lookups of profiles and drops, and the JSON forms the
 * window sees. ProfileList keeps a map from each id to the index of its first profile: push_back
 * adds to it, and erase_if rebuilds it whole. DropRecord sorts target indices by id, so that
 * acknowledgements are found by binary search, and it drops its cached replay text on each change.
 * RecentDrops keeps a deque of records and a map whose keys view each record's own id.
 */
#include "server/hub.h"

#include <algorithm>
#include <chrono>

#include "server/spin_pause.h"

namespace kelmo {

namespace {

// How long a waiter for the hub lock spins before it sleeps. Waking a sleeping thread takes
// tens of microseconds on a virtual machine; most holds of the lock are far shorter.
inline constexpr std::chrono::microseconds HUB_LOCK_SPIN{50};

}  // namespace

// Tries once, then spins in rounds of 16 pauses, retrying after each round, until HUB_LOCK_SPIN
// has passed.
void HubMutex::lock() {
  if (mutex_.try_lock()) return;
  const auto give_up = std::chrono::steady_clock::now() + HUB_LOCK_SPIN;
  while (std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 16; ++i) spin_pause();
    if (mutex_.try_lock()) return;
  }
  // Once the spin window is over, the waiter blocks on the plain mutex.
  mutex_.lock();
}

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
  // try_emplace leaves an existing key alone, so a later profile with a duplicate id is never what
  // find returns.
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
  // The first index of each id wins: items a, b, a give {a:0, b:1}.
  for (std::size_t i = 0; i < items_.size(); ++i) first_.try_emplace(items_[i].id, i);
}

// For example, targets ["b","a","b"] give [0,1,2], which sorts to [1,0,2] and dedupes to [1,0].
// acks_ still gets one slot per target, indexed by target position.
void DropRecord::index_targets() {
  by_id_.resize(targets.size());
  for (std::uint32_t i = 0; i < by_id_.size(); ++i) by_id_[i] = i;
  // Stable, so that of equal ids the first entry stays, as `unique` keeps the first.
  std::stable_sort(by_id_.begin(), by_id_.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return targets[a] < targets[b]; });
  by_id_.erase(std::unique(by_id_.begin(), by_id_.end(),
                           [this](std::uint32_t a, std::uint32_t b) { return targets[a] == targets[b]; }),
               by_id_.end());
  acks_.assign(targets.size(), std::nullopt);
  replay_text_.reset();
}

bool DropRecord::record_ack(std::string_view profile_id, std::uint64_t latency) {
  // The binary search needs by_id_ sorted by target text, so index_targets must have run first.
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), profile_id,
                             [this](std::uint32_t i, std::string_view id) { return targets[i] < id; });
  // A repeated target id maps to its first entry's slot, so its second acknowledgement returns
  // false like any other repeat.
  if (it == by_id_.end() || targets[*it] != profile_id || acks_[*it]) return false;
  acks_[*it] = latency;
  // The cached replay text reflects the old acks, so it is dropped here.
  replay_text_.reset();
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
  // Reached only for a value outside the enumerators.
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
  // Walking by_id_ visits each target id once, in ascending order.
  for (std::uint32_t i : by_id_)
    if (acks_[i]) acks[targets[i]] = *acks_[i];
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
  // The key views the record's own id, which stays in place because the deque changes only at its
  // ends.
  by_id_[added.id] = &added;
  while (records_.size() > limit) {
    // The entry is erased before pop_back destroys the id string that its key views.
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
  // Clamps a clock set before 1970 to 0 instead of wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// An indent of -1 gives compact output, and invalid UTF-8 becomes U+FFFD instead of throwing.
std::string to_compact_text(const json& value) {
  // Every string the relay writes is valid UTF-8 already; replace guards against a slip.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kelmo
