// A hub state in a temporary data folder, with sockets that are only queues: the protocol
// functions are driven directly and what they queued is read back as JSON.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/extension_protocol.h"
#include "server/hub.h"
#include "server/ui_protocol.h"
#include "support/state_fixture.h"

namespace kelmo::testing {

// A close frame read back from a queue.
inline const json CLOSE_FRAME = "CLOSE";

struct FakeSocket {
  ConnectionId id = 0;
  SocketSender sender;

  // Everything queued since the last call, text frames parsed.
  std::vector<json> take() const {
    std::vector<json> out;
    for (const std::string& frame : take_frames(sender))
      out.push_back(frame == "CLOSE" ? CLOSE_FRAME : json::parse(frame));
    return out;
  }
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-proto-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    reset();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fresh state and no saved file, for each case of a table.
  void reset() {
    std::filesystem::remove(dir_ / "profiles.json");
    state = HubState{};
    state.run_id = "1700000000000";
    state.profiles_path = dir_ / "profiles.json";
    state.listen_port = 40123;
  }

  FakeSocket extension() {
    FakeSocket socket;
    socket.id = open_extension_connection(state, socket.sender);
    return socket;
  }
  FakeSocket window() {
    FakeSocket socket;
    socket.id = open_ui_client(state, socket.sender);
    return socket;
  }

  ExtensionFollowUp send(const FakeSocket& socket, const json& message) {
    return handle_extension_message(state, socket.id, message);
  }
  void hello(const FakeSocket& socket, const std::string& profile_id, const std::string& version = "2.0.0") {
    send(socket, {{"action", "HELLO"}, {"profileId", profile_id}, {"version", version}});
  }
  void act(const FakeSocket& client, const json& message) { handle_ui_action(state, client.id, message); }

  void add_saved_profile(const std::string& id, const std::string& name) {
    state.profiles.push_back(make_profile(id));
    state.profiles.back().name = name;
  }

  bool file_exists() const { return std::filesystem::exists(state.profiles_path); }
  // The saved file, parsed; null when there is none.
  json saved_file() const {
    std::ifstream in(state.profiles_path);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }

  const Profile& profile(const std::string& id) const {
    const Profile* found = find_profile(state.profiles, id);
    EXPECT_NE(found, nullptr) << id;
    static const Profile none;
    return found ? *found : none;
  }
  std::optional<std::string> bound_to(const FakeSocket& socket) const {
    auto it = state.connections.find(socket.id);
    return it == state.connections.end() ? std::nullopt : it->second.profile_id;
  }

  HubState state;

 private:
  std::filesystem::path dir_;
};

// The values of one key across a list of messages ("action" or "type").
inline std::vector<std::string> names(const std::vector<json>& messages) {
  std::vector<std::string> out;
  for (const json& m : messages) {
    if (m == CLOSE_FRAME) out.push_back("CLOSE");
    else if (m.contains("action")) out.push_back(m["action"].get<std::string>());
    else out.push_back(m.value("type", std::string("?")));
  }
  return out;
}

inline json peers(std::uint64_t connected) { return {{"action", "PEERS"}, {"connected", connected}}; }

}  // namespace kelmo::testing
