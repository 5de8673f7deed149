// The relay's whole mutable state: one `HubState` per process, behind one mutex that
// `HubHandle`s share. Every relay operation takes `HubState&` and runs with that lock held;
// none of them waits or touches a socket (they only queue on `SocketSender`s).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/fanout.h"
#include "server/socket_queue.h"

namespace kelmo {

using json = nlohmann::json;
using ConnectionId = std::uint64_t;

inline constexpr std::uint16_t DEFAULT_PORT = 45678;

// Heterogeneous lookup of string keys by string_view, without making a string.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

struct Profile {
  std::string id;
  std::string name;
  std::string version;
  bool legacy = false;
  bool connected = false;
  std::uint64_t since = 0;
  std::uint64_t received = 0;
  std::uint64_t avg_ms = 0;
};


// The profiles in their order (the file may hold the same id twice), with the first
// profile of each id found in constant time. A profile's id must not change once listed.
class ProfileList {
 public:
  using iterator = std::vector<Profile>::iterator;
  using const_iterator = std::vector<Profile>::const_iterator;

  ProfileList() = default;
  ProfileList(std::vector<Profile> profiles);
  ProfileList(std::initializer_list<Profile> profiles) : ProfileList(std::vector<Profile>(profiles)) {}

  void push_back(Profile profile);
  // Removes every profile that `remove` picks, keeping the order of the rest.
  template <typename Pred>
  void erase_if(Pred remove) {
    std::erase_if(items_, remove);
    reindex();
  }
  // The first profile with this id, or null.
  Profile* find(std::string_view id);
  const Profile* find(std::string_view id) const;
  // How many profiles are connected, legacy ones included.
  std::uint64_t connected_count() const;

  const std::vector<Profile>& items() const { return items_; }
  operator const std::vector<Profile>&() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Profile& operator[](std::size_t i) { return items_[i]; }
  const Profile& operator[](std::size_t i) const { return items_[i]; }
  Profile& at(std::size_t i) { return items_.at(i); }
  const Profile& at(std::size_t i) const { return items_.at(i); }
  Profile& front() { return items_.front(); }
  Profile& back() { return items_.back(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  void reindex();

  std::vector<Profile> items_;
  std::unordered_map<std::string, std::size_t, StringKeyHash, std::equal_to<>> first_;
};

// Where a drop came from. Its text appears only in what the relay writes.
enum class DropKind { profile, larkbell, shortcut, monitor, manual, test };
std::string_view drop_kind_text(DropKind kind);

// The shared Larkbell status. Its text appears only in what the relay writes.
enum class LarkbellStatus { disabled, connected, disconnected };
std::string_view larkbell_status_text(LarkbellStatus status);

// One dispatched drop and the acknowledgements it has had; `to_json` writes the record the
// window sees. Move-only: a record holds every target and is never copied. Its fields are set
// before it is listed among the recent drops; from then on only `record_ack` changes it.
struct DropRecord {
  std::string id;
  std::optional<std::string> url;  // none for a test drop
  std::uint64_t at = 0;
  DropKind source_kind = DropKind::profile;
  std::optional<std::string> source_profile_id;
  std::vector<std::string> targets;  // in the order of `profiles`
  std::vector<std::string> missed;

  DropRecord() = default;
  DropRecord(DropRecord&&) = default;
  DropRecord& operator=(DropRecord&&) = default;
  DropRecord(const DropRecord&) = delete;
  DropRecord& operator=(const DropRecord&) = delete;

  // Call once `targets` is complete.
  void index_targets();
  // Records the first acknowledgement of a target; false for a profile that is no target
  // or has answered already.
  bool record_ack(std::string_view profile_id, std::uint64_t latency);

  json to_json() const;

  // The window's replay event of this record, serialised by `make` at the first call after a
  // change and shared by every later call (each snapshot, each window) until the record
  // changes again.
  template <typename Make>
  const std::shared_ptr<const std::string>& replay_text(Make make) const {
    if (!replay_text_) {
      std::string text = make(*this);
      text.shrink_to_fit();  // kept as long as the record, so without spare capacity
      replay_text_ = std::make_shared<const std::string>(std::move(text));
    }
    return replay_text_;
  }

 private:
  // The first target of each id, as indices into `targets` sorted by id: two allocations per
  // drop instead of one per target, built under the hub lock on every drop.
  std::vector<std::uint32_t> by_id_;
  // Each target's latency once it has acknowledged, at the index of its first entry.
  std::vector<std::optional<std::uint64_t>> acks_;
  // Made from the fields above alone; dropped whenever they change. Under the hub lock.
  mutable std::shared_ptr<const std::string> replay_text_;
};

// The most recent drops, newest first, found by id in constant time.
class RecentDrops {
 public:
  using const_iterator = std::deque<DropRecord>::const_iterator;

  RecentDrops() = default;
  RecentDrops(const RecentDrops&) = delete;
  RecentDrops& operator=(const RecentDrops&) = delete;
  RecentDrops(RecentDrops&&) = default;
  RecentDrops& operator=(RecentDrops&&) = default;

  // Adds the newest record and forgets the oldest beyond `limit`.
  DropRecord& push_front(DropRecord record, std::size_t limit);
  DropRecord* find(std::string_view id);

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const DropRecord& front() const { return records_.front(); }
  const DropRecord& back() const { return records_.back(); }
  const_iterator begin() const { return records_.cbegin(); }
  const_iterator end() const { return records_.cend(); }

 private:
  // A deque keeps its elements in place when either end changes, so the views stay valid.
  std::deque<DropRecord> records_;
  std::unordered_map<std::string_view, DropRecord*, StringKeyHash, std::equal_to<>> by_id_;
};

struct ExtensionConnection {
  std::optional<std::string> profile_id;
  SocketSender sender;
};

// What the saves still owe the profile file on disk (profile_file.cpp keeps it).
struct ProfileFileDuty {
  // The file existed at start-up and did not load: it is moved aside before anything
  // overwrites it, and until then nothing writes the file.
  bool keep_unread_file = false;
  // Temporary files left by a run killed during a save are removed once, at the first save.
  bool stale_temps_removed = false;
};

struct HubState {
  std::string run_id;
  std::filesystem::path profiles_path;
  ProfileFileDuty profile_file;
  ProfileList profiles;
  RecentDrops recent_drops;
  std::optional<std::string> larkbell_profile_id;
  std::unordered_map<std::string, ConnectionId> connection_by_profile;
  std::unordered_map<ConnectionId, ExtensionConnection> connections;
  std::unordered_map<ConnectionId, SocketSender> ui_clients;
  std::unordered_map<std::string, std::uint64_t> recent_urls;
  LarkbellStatus larkbell_status = LarkbellStatus::disabled;
  // Incremented before each use, so the first value handed out is 1.
  std::uint64_t next_client_id = 0;
  std::uint64_t legacy_counter = 0;
  std::uint64_t drop_counter = 0;
  std::uint64_t larkbell_seq = 0;
  std::uint16_t listen_port = DEFAULT_PORT;
  // What each WebSocket may leave unsent; given to its queue when it registers.
  SocketLimits socket_limits;
};

// The hub's lock. Every connection takes it for a few microseconds at a time; a waiter spins
// for a while before it sleeps, since waking a sleeping thread costs more than that wait.
class HubMutex {
 public:
  void lock();
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// The one lock around the state. `lock()` gives access for as long as the guard lives.
class Hub {
 public:
  explicit Hub(HubState state) : state_(std::move(state)) {}

  class Guard {
   public:
    explicit Guard(Hub& hub) : lock_(hub.mutex_), state_(&hub.state_) {}
    // A fan-out queued under the lock is finished here, once the lock is free.
    ~Guard() {
      lock_.unlock();
      help_fan_out();
    }
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    HubState& operator*() const { return *state_; }
    HubState* operator->() const { return state_; }

   private:
    std::unique_lock<HubMutex> lock_;
    HubState* state_;
  };

  Guard lock() { return Guard(*this); }

 private:
  HubMutex mutex_;
  HubState state_;
};

using HubHandle = std::shared_ptr<Hub>;

// The first profile whose id equals `id` byte for byte, or null.
Profile* find_profile(std::vector<Profile>& profiles, std::string_view id);
const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id);
Profile* find_profile(ProfileList& profiles, std::string_view id);
const Profile* find_profile(const ProfileList& profiles, std::string_view id);

// The window's eight-key form of a profile.
json profile_to_json(const Profile& profile);

// Wall-clock milliseconds since 1970 (0 before it). Not monotonic.
std::uint64_t now_ms();

// Compact JSON text: keys in ascending byte order, only `"`, `\` and U+0000-U+001F escaped.
std::string to_compact_text(const json& value);

}  // namespace kelmo
