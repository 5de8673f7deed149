#include <gtest/gtest.h>

#include "server/binding.h"
#include "support/protocol_fixture.h"

namespace kelmo {
namespace {

using testing::CLOSE_FRAME;
using testing::names;
using testing::peers;

class Binding : public testing::ProtocolTest {};

TEST_F(Binding, HelloIsAnsweredByNameThenPeersThenTheLarkbellStatusWhenConnected) {
  struct Case {
    LarkbellStatus larkbell_status;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{LarkbellStatus::disabled, {"NAME", "PEERS"}},
                        Case{LarkbellStatus::disconnected, {"NAME", "PEERS"}},
                        Case{LarkbellStatus::connected, {"NAME", "PEERS", "LARKBELL_SYNC_STATUS"}}}) {
    const std::string id = "profile-" + std::string(larkbell_status_text(c.larkbell_status));
    SCOPED_TRACE(id);
    state.larkbell_status = c.larkbell_status;
    auto ext = extension();
    hello(ext, id);
    auto got = ext.take();
    ASSERT_EQ(names(got), c.expected);
    EXPECT_EQ(got[0], json({{"action", "NAME"}, {"name", profile(id).name}}));
    if (got.size() == 3) {
      EXPECT_EQ(got[2], json({{"action", "LARKBELL_SYNC_STATUS"}, {"status", "connected"}}));
    }
  }
}

TEST_F(Binding, NewProfileTakesTheSmallestFreePerfilNumberAndIsSavedAtOnce) {
  add_saved_profile("saved-one-1", "Perfil 1");
  add_saved_profile("saved-three", "Perfil 3");
  auto a = extension();
  auto b = extension();
  hello(a, "new-profile-a");
  hello(b, "new-profile-b");
  EXPECT_EQ(profile("new-profile-a").name, "Perfil 2");
  EXPECT_EQ(profile("new-profile-b").name, "Perfil 4");

  const Profile& p = profile("new-profile-a");
  EXPECT_TRUE(p.connected);
  EXPECT_FALSE(p.legacy);
  EXPECT_GT(p.since, 0u);
  EXPECT_EQ(p.version, "2.0.0");
  json file = saved_file();
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[2]["id"], "new-profile-a");
  EXPECT_EQ(file[2]["name"], "Perfil 2");
}

TEST_F(Binding, KnownProfileKeepsNameAndStatisticsAndGetsTheNewVersion) {
  add_saved_profile("known-profile", "Casa");
  state.profiles[0].received = 7;
  state.profiles[0].avg_ms = 90;
  state.profiles[0].version = "1.9.0";
  auto ext = extension();
  hello(ext, "known-profile", "2.1.0");
  const Profile& p = profile("known-profile");
  EXPECT_EQ(p.name, "Casa");
  EXPECT_EQ(p.received, 7u);
  EXPECT_EQ(p.avg_ms, 90u);
  EXPECT_EQ(p.version, "2.1.0");
  EXPECT_EQ(state.profiles.size(), 1u);
  EXPECT_EQ(ext.take()[0], json({{"action", "NAME"}, {"name", "Casa"}}));
}

TEST_F(Binding, ReconnectOnANewSocketClosesTheOldOneAndTheProfileStaysConnected) {
  state.larkbell_status = LarkbellStatus::connected;
  auto old_socket = extension();
  hello(old_socket, "profile-moving");
  old_socket.take();
  auto new_socket = extension();
  hello(new_socket, "profile-moving");

  auto old_frames = old_socket.take();
  ASSERT_FALSE(old_frames.empty());
  // The writer stops at the close frame, so what the broadcast queued after it never leaves.
  EXPECT_EQ(old_frames[0], CLOSE_FRAME);
  EXPECT_EQ(names(new_socket.take()), (std::vector<std::string>{"NAME", "PEERS", "LARKBELL_SYNC_STATUS"}));
  EXPECT_EQ(state.connection_by_profile.at("profile-moving"), new_socket.id);

  close_extension_connection(state, old_socket.id);
  EXPECT_TRUE(profile("profile-moving").connected);
  EXPECT_EQ(state.connection_by_profile.at("profile-moving"), new_socket.id);
  EXPECT_TRUE(new_socket.take().empty()) << "the replaced connection's close sends nothing";
}

TEST_F(Binding, SecondHelloOnTheSameSocketRebindsWithoutClosing) {
  auto ext = extension();
  hello(ext, "profile-twice");
  ext.take();
  state.profiles[0].since = 1;
  hello(ext, "profile-twice", "2.0.1");
  auto got = ext.take();
  EXPECT_EQ(names(got), (std::vector<std::string>{"NAME", "PEERS"}));
  EXPECT_GT(profile("profile-twice").since, 1u);
  EXPECT_EQ(profile("profile-twice").version, "2.0.1");
  EXPECT_EQ(got[1], peers(1));
}

TEST_F(Binding, SilentExtensionGetsTheFirstLegacyIdentityWithoutTouchingTheFile) {
  auto ext = extension();
  auto other = extension();
  auto ui = window();
  legacy_grace_expired(state, ext.id);

  const std::string id = "legacy-1700000000000-1";
  EXPECT_EQ(bound_to(ext), id);
  const Profile& p = profile(id);
  EXPECT_EQ(p.name, "Chrome #1");
  EXPECT_EQ(p.version, "1.4.9 o anterior");
  EXPECT_TRUE(p.legacy);
  EXPECT_TRUE(p.connected);
  EXPECT_EQ(ext.take(), std::vector<json>{peers(1)});
  EXPECT_EQ(other.take(), std::vector<json>{peers(1)});
  auto events = ui.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["profile"]["id"], id);
  EXPECT_FALSE(file_exists());

  // The timer of a bound connection, or of one that has gone, does nothing.
  hello(other, "profile-other");
  other.take();
  legacy_grace_expired(state, other.id);
  legacy_grace_expired(state, 999);
  EXPECT_EQ(state.legacy_counter, 1u);
  EXPECT_EQ(bound_to(other), "profile-other");
}

TEST_F(Binding, RenameTrimsCutsAndIgnoresEmptyNamesAndUnknownIds) {
  struct Case {
    std::string id;
    std::string raw;
    std::string stored;  // "Viejo" means unchanged
  };
  std::string n30, n24;
  for (int i = 0; i < 30; ++i) n30 += "ñ";
  for (int i = 0; i < 24; ++i) n24 += "ñ";
  for (const Case& c : {Case{"profile-rename", std::string(30, 'x'), std::string(24, 'x')},
                        Case{"profile-rename", n30, n24},
                        Case{"profile-rename", " \u3000 Portátil \t", "Portátil"},
                        Case{"profile-rename", "   ", "Viejo"},
                        Case{"profile-rename", "", "Viejo"},
                        Case{"profile-nobody", "Nadie", "Viejo"}}) {
    SCOPED_TRACE(c.raw);
    reset();
    auto ext = extension();
    auto ui = window();
    add_saved_profile("profile-rename", "Viejo");
    hello(ext, "profile-rename");
    ext.take();
    ui.take();
    std::filesystem::remove(state.profiles_path);

    rename_profile(state, c.id, c.raw);
    EXPECT_EQ(profile("profile-rename").name, c.stored);
    if (c.stored == "Viejo") {
      EXPECT_TRUE(ext.take().empty());
      EXPECT_TRUE(ui.take().empty());
      EXPECT_FALSE(file_exists());
    } else {
      EXPECT_EQ(ext.take(), std::vector<json>{json({{"action", "NAME"}, {"name", c.stored}})});
      EXPECT_EQ(ui.take().at(0)["profile"]["name"], c.stored);
      EXPECT_EQ(saved_file().at(0)["name"], c.stored);
    }
  }
}

TEST_F(Binding, RenamingALegacyProfileNeitherSavesNorSendsName) {
  auto ext = extension();
  auto ui = window();
  legacy_grace_expired(state, ext.id);
  ext.take();
  ui.take();
  rename_profile(state, "legacy-1700000000000-1", "Viejo Chrome");
  EXPECT_EQ(state.profiles.at(0).name, "Viejo Chrome");
  EXPECT_TRUE(ext.take().empty());
  EXPECT_EQ(ui.take().at(0)["profile"]["name"], "Viejo Chrome");
  EXPECT_FALSE(file_exists());
}

// A connection bound again to another id must not leave its earlier profile connected.
TEST_F(Binding, SecondBindingOfAConnectionReleasesItsEarlierProfile) {
  auto ui = window();
  auto late = extension();
  auto other = extension();
  legacy_grace_expired(state, late.id);
  ui.take();
  other.take();
  late.take();

  hello(late, "profile-late");
  EXPECT_EQ(names(late.take()), (std::vector<std::string>{"NAME", "PEERS"}));
  EXPECT_EQ(other.take(), std::vector<json>{peers(1)}) << "one PEERS, after the release";
  auto events = ui.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"type", "profile-remove"}, {"id", "legacy-1700000000000-1"}}));
  EXPECT_EQ(events[1]["profile"]["id"], "profile-late");
  EXPECT_EQ(state.profiles.size(), 1u);
  EXPECT_EQ(state.connection_by_profile.count("legacy-1700000000000-1"), 0u);

  // A saved profile is marked not connected and saved; a test drop no longer counts it.
  hello(late, "profile-later");
  EXPECT_FALSE(profile("profile-late").connected);
  EXPECT_TRUE(profile("profile-later").connected);
  EXPECT_EQ(state.connection_by_profile.count("profile-late"), 0u);
  EXPECT_EQ(other.take(), std::vector<json>{peers(1)});
  events = ui.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["profile"]["id"], "profile-late");
  EXPECT_EQ(events[0]["profile"]["connected"], false);
  json file = saved_file();
  ASSERT_EQ(file.size(), 2u);

  // The connection's end now releases only its current profile.
  close_extension_connection(state, late.id);
  EXPECT_FALSE(profile("profile-later").connected);
  EXPECT_EQ(other.take(), std::vector<json>{peers(0)});
}

}  // namespace
}  // namespace kelmo
