// What a save of profiles.json costs the hub lock: one save of a handful of profiles, and a
// burst of new extensions connecting at once, each HELLO binding a new profile and saving the
// whole growing list, all through the protocol functions as the connection tasks call them.
//
//   bench_profile_save [folder] [saves=100] [extensions=700] [bursts=3]
//
// The folder (a fresh temporary one when not given) decides the file system measured.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/extension_protocol.h"
#include "server/hub.h"
#include "server/profile_file.h"

namespace {

using namespace kelmo;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
  double median = 0;
  double max = 0;
  double total = 0;
};

Summary summarise(std::vector<double> times) {
  Summary s;
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  s.median = times[times.size() / 2];
  s.max = times.back();
  for (double t : times) s.total += t;
  return s;
}

HubState fresh_state(const fs::path& folder) {
  fs::remove(folder / "profiles.json");
  HubState state;
  state.run_id = "1700000000000";
  state.profiles_path = folder / "profiles.json";
  return state;
}

Summary single_saves(const fs::path& folder, int saves) {
  HubState state = fresh_state(folder);
  for (int i = 0; i < 8; ++i) {
    Profile p;
    p.id = "bench-saved-" + std::to_string(i);
    p.name = "Perfil " + std::to_string(i + 1);
    p.version = "2.0.1";
    p.since = 1700000000123;
    state.profiles.push_back(std::move(p));
  }
  save_profiles(state);  // the first save also looks for stale temporary files
  std::vector<double> times;
  for (int i = 0; i < saves; ++i) {
    state.profiles.front().received = static_cast<std::uint64_t>(i);
    const auto start = Clock::now();
    save_profiles(state);
    times.push_back(ms_since(start));
  }
  return summarise(std::move(times));
}

// Each HELLO's whole step under the lock; the sockets' queues are emptied between steps, as
// their writers would.
Summary burst(const fs::path& folder, int extensions) {
  HubState state = fresh_state(folder);
  std::vector<SocketSender> senders;
  std::vector<ConnectionId> ids;
  std::vector<double> times;
  char profile_id[32];
  for (int i = 0; i < extensions; ++i) {
    senders.emplace_back();
    ids.push_back(open_extension_connection(state, senders.back()));
    std::snprintf(profile_id, sizeof profile_id, "bench-ext-%05d", i);
    const json hello{{"action", "HELLO"}, {"profileId", profile_id}, {"version", "2.0.1"}};
    const auto start = Clock::now();
    handle_extension_message(state, ids.back(), hello);
    times.push_back(ms_since(start));
    for (const SocketSender& s : senders) s.queue()->drain();
  }
  return summarise(std::move(times));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  bool made = false;
  if (argc > 1) {
    folder = argv[1];
    fs::create_directories(folder);
  } else {
    std::string pattern = (fs::temp_directory_path() / "kelmo-bench-save-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = pattern;
    made = true;
  }
  const int saves = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int extensions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 700;
  const int bursts = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  std::printf("folder: %s\n", folder.string().c_str());
  const Summary one = single_saves(folder, saves);
  std::printf("one save of 8 profiles, %d saves: median %.3f ms, max %.3f ms\n", saves, one.median,
              one.max);
  for (int b = 0; b < bursts; ++b) {
    const Summary s = burst(folder, extensions);
    std::printf("burst of %d new extensions: total %.1f ms under the lock; per HELLO median %.3f ms, "
                "max %.3f ms\n",
                extensions, s.total, s.median, s.max);
  }
  if (made) fs::remove_all(folder);
  return 0;
}
