// The extension protocol over real WebSockets on "/" of a kelmo-relay.
#include <gtest/gtest.h>

#include "protocol_clients.h"

namespace {

using namespace kelmo_test;

class ExtensionFlow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.ready) << relay.process.stderr_text(); }
  std::uint16_t port() const { return relay.port; }
  std::filesystem::path profiles_file() const { return relay.data.path / "profiles.json"; }
  json saved_profiles() const {
    std::ifstream in(profiles_file());
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }

  RunningRelay relay;
};

TEST_F(ExtensionFlow, HelloIsAnsweredByNameThenPeersAndLaterAlsoByTheLarkbellStatus) {
  auto first = connect_extension(port());
  first->send(hello("profile-first"));
  EXPECT_EQ(first->next(), json({{"action", "NAME"}, {"name", "Perfil 1"}}));
  EXPECT_EQ(first->next(), json({{"action", "PEERS"}, {"connected", 1}}));

  first->send({{"action", "LARKBELL_HEARTBEAT"}});
  EXPECT_EQ(first->next(), json({{"action", "LARKBELL_SYNC_STATUS"}, {"status", "connected"}}));

  auto second = connect_extension(port());
  second->send(hello("profile-second"));
  EXPECT_EQ(second->next(), json({{"action", "NAME"}, {"name", "Perfil 2"}}));
  EXPECT_EQ(second->next(), json({{"action", "PEERS"}, {"connected", 2}}));
  EXPECT_EQ(second->next(), json({{"action", "LARKBELL_SYNC_STATUS"}, {"status", "connected"}}));
  EXPECT_EQ(first->next(), json({{"action", "PEERS"}, {"connected", 2}}));

  first->send({{"type", "ping"}, {"action", "HELLO"}});
  EXPECT_EQ(first->next(), json({{"type", "pong"}}));
}

TEST_F(ExtensionFlow, SilentExtensionGetsALegacyIdentityAfterTheGraceTime) {
  auto ui = connect_window(port());
  // A monitor drop names the run id in its drop id.
  ASSERT_EQ(http_get(port(), "/drop?url=https://shop.example/p").status, 200);
  const std::string drop_id = ui->next_of_type("drop")["drop"]["id"];
  const std::string run_id = drop_id.substr(0, drop_id.find('-'));

  auto silent = connect_extension(port());
  EXPECT_EQ(silent->next(), json({{"action", "PEERS"}, {"connected", 1}}));
  json event = ui->next_of_type("profile");
  EXPECT_EQ(event["profile"]["id"], "legacy-" + run_id + "-1");
  EXPECT_EQ(event["profile"]["name"], "Chrome #1");
  EXPECT_EQ(event["profile"]["legacy"], true);
  EXPECT_FALSE(std::filesystem::exists(profiles_file()));
}

TEST_F(ExtensionFlow, DropReachesTheOtherProfilesAndComesBackAsAcknowledgements) {
  auto ui = connect_window(port());
  std::vector<std::unique_ptr<JsonClient>> extensions;
  for (const char* id : {"profile-sender", "profile-target-b", "profile-target-c"}) {
    extensions.push_back(connect_extension(port()));
    extensions.back()->send(hello(id));
    ASSERT_EQ(extensions.back()->next()["action"], "NAME");
  }
  const std::string url = "https://shop.example/drop/42?talla=M";
  extensions[0]->send({{"action", "BROADCAST_DROP"}, {"url", url}, {"source", "shortcut"}});

  json drop = ui->next_of_type("drop")["drop"];
  EXPECT_EQ(drop["targets"], json({"profile-target-b", "profile-target-c"}));
  EXPECT_EQ(drop["source"], json({{"kind", "shortcut"}, {"profileId", "profile-sender"}}));
  for (std::size_t i : {1u, 2u}) {
    json open = extensions[i]->next_where([](const json& m) { return m.value("action", "") == "OPEN_URL"; });
    EXPECT_EQ(open["url"], url);
    EXPECT_EQ(open["dropId"], drop["id"]);
    EXPECT_EQ(open["timestamp"], drop["at"]);
    extensions[i]->send({{"action", "DROP_ACK"}, {"dropId", open["dropId"]}, {"result", "opened"}});
    json ack = ui->next_of_type("ack");
    EXPECT_EQ(ack["dropId"], drop["id"]);
    EXPECT_EQ(ack["result"], "opened");
    json profile = ui->next_of_type("profile")["profile"];
    EXPECT_EQ(profile["id"], ack["profileId"]);
    EXPECT_EQ(profile["avgMs"], ack["ms"]);
    EXPECT_EQ(profile["received"], 1);
  }
}

TEST_F(ExtensionFlow, ReconnectOfTheSameProfileClosesTheOldSocketAndKeepsTheProfileConnected) {
  auto old_socket = connect_extension(port());
  old_socket->send(hello("profile-moving"));
  ASSERT_EQ(old_socket->next()["action"], "NAME");
  ASSERT_EQ(old_socket->next()["action"], "PEERS");

  auto new_socket = connect_extension(port());
  new_socket->send(hello("profile-moving"));
  EXPECT_EQ(new_socket->next(), json({{"action", "NAME"}, {"name", "Perfil 1"}}));
  EXPECT_EQ(new_socket->next(), json({{"action", "PEERS"}, {"connected", 1}}));

  EXPECT_TRUE(old_socket->ws.wait_closed());
  EXPECT_EQ(old_socket->ws.end_reason(), websocket::error::closed);

  auto ui = connect_window(port());
  json profile = ui->next_of_type("profile")["profile"];
  EXPECT_EQ(profile["id"], "profile-moving");
  EXPECT_EQ(profile["connected"], true);
  // Nothing came before the pong: the old socket's end released nothing (no PEERS 0).
  new_socket->send({{"type", "ping"}});
  EXPECT_EQ(new_socket->next(), json({{"type", "pong"}}));
}

TEST_F(ExtensionFlow, ClosingASavedProfilesSocketRewritesTheFileWithTheCloseTime) {
  auto ui = connect_window(port());
  auto ext = connect_extension(port());
  ext->send(hello("profile-saved"));
  ASSERT_EQ(ext->next()["action"], "NAME");
  ASSERT_EQ(ext->next()["action"], "PEERS");
  ext->send({{"action", "SET_NAME"}, {"name", "  Salón  "}});
  ASSERT_EQ(ext->next(), json({{"action", "NAME"}, {"name", "Salón"}}));
  ext->ws.stream().close(websocket::close_code::normal);

  json profile = ui->next_where([](const json& m) {
    return m.value("type", "") == "profile" && m["profile"]["connected"] == false;
  })["profile"];
  ASSERT_TRUE(profile.is_object());
  json file = saved_profiles();
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0], json({{"avgMs", 0}, {"id", "profile-saved"}, {"name", "Salón"}, {"received", 0},
                           {"since", profile["since"]}, {"version", "2.0.0"}}));
}

}  // namespace
