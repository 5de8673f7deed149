// A small relay state for fuzzing one connection's frames: two bound extension profiles, one
// drop from the first to the second (so an acknowledgement can reach its record) and one
// window client, all on queues that are only read back. The input is split into frames at
// each "\n"; each frame is parsed as the relay parses a WebSocket text frame.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/extension_protocol.h"
#include "server/hub.h"
#include "server/json_parse.h"
#include "server/ui_protocol.h"
#include "support/state_fixture.h"

namespace kelmo::fuzzing {

inline constexpr std::string_view SENDER_PROFILE = "perfil-emisor";
inline constexpr std::string_view TARGET_PROFILE = "perfil-destino";
// The first drop of run "1700000000000".
inline constexpr std::string_view FIRST_DROP_ID = "1700000000000-1";
inline constexpr std::uint64_t START_MS = 1700000000000;

// One scratch folder per process for the profile file the protocol saves, in memory where the
// machine has it: most inputs save the file, some more than once.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kelmo-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::path made = pattern;
    std::atexit([] { std::filesystem::remove_all(scratch_folder()); });
    return made;
  }();
  return folder;
}

// Every frame a queue holds must be JSON text the relay could parse back.
inline void check_frames(const SocketSender& sender) {
  for (const std::string& frame : testing::take_frames(sender))
    if (frame != "CLOSE" && parse_json(frame).is_discarded()) std::abort();
}

struct FuzzHub {
  HubState state;
  SocketSender sender_socket, target_socket, window_socket;
  ConnectionId sender = 0, target = 0, window = 0;

  FuzzHub() {
    state.run_id = "1700000000000";
    state.profiles_path = scratch_folder() / "profiles.json";
    state.listen_port = 40123;
    sender = open_extension_connection(state, sender_socket);
    target = open_extension_connection(state, target_socket);
    window = open_ui_client(state, window_socket);
    hello(sender, SENDER_PROFILE);
    hello(target, TARGET_PROFILE);
    handle_extension_message(state, sender,
                             {{"action", "BROADCAST_DROP"}, {"url", "https://tienda.example/p/1"}},
                             START_MS);
    if (state.recent_drops.empty()) std::abort();
    drain();
  }

  // Closes every connection, as the read loops do when their sockets end.
  ~FuzzHub() {
    close_extension_connection(state, sender);
    close_extension_connection(state, target);
    close_ui_client(state, window);
    drain();
  }

  void drain() {
    check_frames(sender_socket);
    check_frames(target_socket);
    check_frames(window_socket);
  }

  // Calls `handle` with each frame of `input` that parses.
  template <typename Handle>
  void each_frame(std::string_view input, Handle&& handle) {
    while (!input.empty()) {
      const std::size_t end = input.find('\n');
      const json frame = parse_json(input.substr(0, end));
      if (!frame.is_discarded()) handle(frame);
      drain();
      input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }
  }

 private:
  void hello(ConnectionId id, std::string_view profile_id) {
    handle_extension_message(state, id, {{"action", "HELLO"}, {"profileId", profile_id}, {"version", "2.0.0"}},
                             START_MS);
  }
};

}  // namespace kelmo::fuzzing
