/*
 * Drives the window protocol through the fake sockets of ProtocolTest: snapshot, launch, test,
 * forget, identify and rename. For each action it checks which client receives which events, what
 * changes in the shared state and the saved profiles file, and that malformed or mistyped messages
 * are ignored without throwing. A snapshot replays drop texts that are shared between windows and
 * rebuilt only when an acknowledgement changes a record.
 */
#include <gtest/gtest.h>

#include "server/drops.h"
#include "server/ui_protocol.h"
#include "support/protocol_fixture.h"

namespace kelmo {
namespace {

using testing::names;

// notice() builds the error notice a refused action should produce. monitor_drops dispatches
// `count` monitor drops with distinct URLs and no target.
class UiProtocol : public testing::ProtocolTest {
 protected:
  static json notice(std::string_view text) { return {{"type", "notice"}, {"text", text}, {"error", true}}; }
  void monitor_drops(int count) {
    for (int i = 0; i < count; ++i)
      dispatch_drop(state, DropKind::monitor, "https://shop.example/p/" + std::to_string(i), std::nullopt);
  }
};

// Registering a window sends it nothing. A snapshot then starts with the server status on the
// fixture's port, followed by the larkbell status.
TEST_F(UiProtocol, SnapshotAfterStartUpIsServerThenLarkbellAndRegistrationSendsNothing) {
  auto ui = window();
  EXPECT_TRUE(ui.take().empty());
  act(ui, {{"action", "snapshot"}});
  EXPECT_EQ(ui.take(), (std::vector<json>{{{"type", "server"}, {"status", "listening"}, {"port", 40123}},
                                          {{"type", "larkbell"}, {"status", "disabled"}}}));
}

// After 45 drops the ring holds the last 40. Their ids end in 6 to 45, replayed oldest first after
// one profile event per profile in state.profiles order.
TEST_F(UiProtocol, SnapshotListsProfilesInOrderThenReplaysTheFortyDropsOldestFirst) {
  auto other = window();
  auto ext = extension();
  add_saved_profile("profile-first", "Uno");
  hello(ext, "profile-second");
  monitor_drops(45);  // five have left the ring
  // front() is the newest drop, which is the last one replayed, so the acknowledgement shows up in
  // events[round + 43].
  const std::string newest = state.recent_drops.front().to_json()["id"];
  handle_extension_message(state, ext.id, {{"action", "DROP_ACK"}, {"dropId", newest}});
  // Clears the broadcasts so the final check sees only what the snapshots might have leaked.
  other.take();

  auto ui = window();
  act(ui, {{"action", "snapshot"}});
  act(ui, {{"action", "snapshot"}});
  auto events = ui.take();
  // Each snapshot is 2 status events, 2 profile events and 40 drops, so the second round starts at
  // index 44.
  ASSERT_EQ(events.size(), 2u * (2 + 2 + 40));
  for (std::size_t round : {0u, 44u}) {
    EXPECT_EQ(events[round + 0]["type"], "server");
    EXPECT_EQ(events[round + 1]["type"], "larkbell");
    EXPECT_EQ(events[round + 2], json({{"type", "profile"}, {"profile", profile_to_json(state.profiles[0])}}));
    EXPECT_EQ(events[round + 3]["profile"]["id"], "profile-second");
    for (int i = 0; i < 40; ++i) {
      const json& event = events[round + 4 + i];
      EXPECT_EQ(event["replay"], true);
      EXPECT_EQ(event["drop"]["id"], "1700000000000-" + std::to_string(6 + i));
    }
    EXPECT_EQ(events[round + 43]["drop"]["acks"].count("profile-second"), 1u);
  }
  // The compact text of a replayed drop starts with the "drop" key and, within it, "acks".
  EXPECT_EQ(to_compact_text(events[4]).substr(0, 16), R"({"drop":{"acks":)");
  EXPECT_TRUE(other.take().empty()) << "a snapshot goes to the asking client only";
}

// The texts queued on a socket since the last take, as the objects themselves.
std::vector<std::shared_ptr<const std::string>> take_texts(const testing::FakeSocket& socket) {
  // Keeps the shared pointers themselves so the tests can compare text objects by identity, not
  // only by content.
  std::vector<std::shared_ptr<const std::string>> out;
  for (OutgoingFrame& frame : socket.sender.queue()->drain()) out.push_back(std::move(frame.text));
  return out;
}

TEST_F(UiProtocol, SnapshotsShareEachDropsTextUntilAnAcknowledgementChangesIt) {
  auto ext = extension();
  hello(ext, "profile-acker");
  for (char c : {'a', 'b', 'c'})
    dispatch_drop(state, DropKind::monitor, "https://shop.example/p/" + std::string(4096, c), std::nullopt);
  // recent_drops is newest first, so index 1 of three is the middle drop.
  const std::string acked_id = state.recent_drops.begin()[1].id;  // the middle one
  auto first = window();
  auto second = window();
  // The replay texts of one snapshot, oldest drop first.
  auto snapshot_of = [&](const testing::FakeSocket& client) {
    // Drops whatever was broadcast earlier so that only this snapshot's texts remain.
    take_texts(client);  // the events broadcast before
    act(client, {{"action", "snapshot"}});
    auto texts = take_texts(client);
    // 2 status events, 1 profile and 3 replayed drops.
    EXPECT_EQ(texts.size(), 2u + 1 + 3);
    return std::vector(texts.end() - 3, texts.end());
  };
  // The event as the window has always had it, built here from the record itself.
  auto expected_text = [&](std::size_t oldest_first) {
    // Maps an oldest-first position to newest-first storage: position 0 reads begin()[2], the
    // oldest drop.
    const DropRecord& record = state.recent_drops.begin()[2 - oldest_first];
    return to_compact_text(json{{"type", "drop"}, {"drop", record.to_json()}, {"replay", true}});
  };

  const auto before = snapshot_of(first);
  const auto other_window = snapshot_of(second);
  const auto again = snapshot_of(first);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*before[i], expected_text(i));
    // The cached text has no spare capacity, so it costs only its size for as long as the record
    // keeps it.
    EXPECT_EQ(before[i]->capacity(), before[i]->size()) << "kept as long as its record";
    EXPECT_EQ(other_window[i], before[i]) << "a second window gets the same text object";
    EXPECT_EQ(again[i], before[i]) << "a second snapshot of an unchanged record serialises nothing";
  }

  send(ext, {{"action", "DROP_ACK"}, {"dropId", acked_id}});
  const auto acked = snapshot_of(second);
  // A repeated acknowledgement must leave the cached text alone, so `after` shares `acked`'s
  // objects.
  send(ext, {{"action", "DROP_ACK"}, {"dropId", acked_id}});  // a repeat changes nothing
  const auto after = snapshot_of(first);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*acked[i], expected_text(i));
    EXPECT_EQ(after[i], acked[i]);
  }
  // Only the acknowledged record's text is rebuilt; the other two keep their original objects.
  EXPECT_NE(acked[1], before[1]);
  EXPECT_EQ(json::parse(*acked[1])["drop"]["acks"].count("profile-acker"), 1u);
  EXPECT_EQ(acked[0], before[0]);
  EXPECT_EQ(acked[2], before[2]);
}

TEST_F(UiProtocol, LaunchRefusalsAnswerTheAskingClientWithANotice) {
  struct Case {
    json url;
    std::string_view text;
  };
  auto ui = window();
  auto other = window();
  // A missing URL, a non-string, an empty string and a non-web scheme each get the invalid-link
  // notice, and an image link gets the media notice. None records a drop or advances the counter.
  for (const Case& c : {Case{json(), NOTICE_INVALID_LINK}, Case{json(42), NOTICE_INVALID_LINK},
                        Case{json(""), NOTICE_INVALID_LINK}, Case{json("ftp://shop.example/p"), NOTICE_INVALID_LINK},
                        Case{json("https://shop.example/img/shoe.png"), NOTICE_MEDIA_LINK}}) {
    SCOPED_TRACE(c.url.dump());
    json message = {{"action", "launch"}};
    // The null case leaves out the key instead of sending a null value.
    if (!c.url.is_null()) message["url"] = c.url;
    act(ui, message);
    EXPECT_EQ(ui.take(), std::vector<json>{notice(c.text)});
    EXPECT_TRUE(other.take().empty());
  }
  EXPECT_TRUE(state.recent_drops.empty());
  EXPECT_EQ(state.drop_counter, 0u);
}

TEST_F(UiProtocol, LaunchAndTestAreRecordedAndNoticedOnlyWhenTheyReachNobody) {
  struct Case {
    json message;
    bool legacy;   // a legacy extension, which a test drop skips
    bool current;  // an extension bound through HELLO
    const char* kind;
    const char* command;  // what the current extension gets
    std::optional<std::string_view> notice;
  };
  const json launch = {{"action", "launch"}, {"url", "https://shop.example/p/1"}};
  const json test = {{"action", "test"}};
  for (const Case& c : {Case{launch, false, false, "manual", nullptr, NOTICE_LAUNCH_REACHED_NOBODY},
                        Case{launch, false, true, "manual", "OPEN_URL", std::nullopt},
                        Case{test, true, false, "test", nullptr, NOTICE_TEST_REACHED_NOBODY},
                        Case{test, true, true, "test", "KELMO_TEST", std::nullopt}}) {
    SCOPED_TRACE(c.message.dump() + (c.current ? " to somebody" : " to nobody"));
    // Each case starts from fresh state, so the drop and profile events belong to that case alone.
    reset();
    auto ui = window();
    auto other = window();
    std::optional<testing::FakeSocket> old, current;
    if (c.legacy) {
      old = extension();
      // After the grace period this connection, which never sent HELLO, is bound to a legacy
      // profile; see the identify test.
      legacy_grace_expired(state, old->id);
    }
    if (c.current) {
      current = extension();
      hello(*current, "profile-current");
      current->take();
    }
    if (old) old->take();
    // Clears the setup events so only the action's results are checked.
    ui.take(), other.take();

    act(ui, c.message);
    if (old) { EXPECT_TRUE(old->take().empty()); }
    if (current) { EXPECT_EQ(current->take().at(0)["action"], c.command); }
    auto events = ui.take();
    // A drop that reached a profile is followed by a profile event; one that reached nobody is
    // followed by a notice instead.
    ASSERT_EQ(names(events), (std::vector<std::string>{"drop", c.notice ? "notice" : "profile"}));
    EXPECT_EQ(events[0]["drop"]["source"]["kind"], c.kind);
    EXPECT_EQ(events[0]["drop"]["url"], c.message.value("url", json()));
    // targets lists the profile ids the drop reached, and is empty when it reached nobody.
    EXPECT_EQ(events[0]["drop"]["targets"], c.current ? json({"profile-current"}) : json::array());
    if (c.notice) { EXPECT_EQ(events[1], notice(*c.notice)); }
    // The notice is for the asking window only.
    const std::vector<std::string> seen_by_other =
        c.notice ? std::vector<std::string>{"drop"} : std::vector<std::string>{"drop", "profile"};
    EXPECT_EQ(names(other.take()), seen_by_other);
  }
}

TEST_F(UiProtocol, LaunchActsOnTheVerdictJudgedBeforeTheLock) {
  auto ui = window();
  const json message = {{"action", "launch"}, {"url", "https://shop.example/p/1"}};
  EXPECT_TRUE(prepare_ui_action(message).link.accepted());
  // prepare_ui_action judges links only for launch: a test action's link is not marked as web.
  EXPECT_FALSE(prepare_ui_action({{"action", "test"}, {"url", "https://shop.example/p/1"}}).link.web);
  // The default UiPrepared carries no accepted verdict, so the URL in the message is refused even
  // though it would pass on its own.
  handle_ui_action(state, ui.id, message, UiPrepared{});
  EXPECT_EQ(ui.take(), std::vector<json>{notice(NOTICE_INVALID_LINK)});
  EXPECT_EQ(state.drop_counter, 0u);
}

TEST_F(UiProtocol, ForgetRemovesOnlyAKnownProfileThatIsNotConnected) {
  auto ui = window();
  auto other = window();
  auto ext = extension();
  add_saved_profile("profile-offline", "Viejo");
  add_saved_profile("profile-kept", "Otro");
  hello(ext, "profile-online");
  ui.take(), other.take();
  // With the file removed, file_exists() shows whether any of the refused forgets wrote it again.
  std::filesystem::remove(state.profiles_path);

  // A connected profile, an unknown id, a non-string id and a missing id are each ignored
  // silently, with no notice.
  for (const json& id : {json("profile-online"), json("profile-nobody"), json(7), json()}) {
    json message = {{"action", "forget"}};
    if (!id.is_null()) message["id"] = id;
    act(ui, message);
  }
  EXPECT_EQ(state.profiles.size(), 3u);
  EXPECT_TRUE(ui.take().empty());
  EXPECT_FALSE(file_exists());

  act(ui, {{"action", "forget"}, {"id", "profile-offline"}});
  const json removed = {{"type", "profile-remove"}, {"id", "profile-offline"}};
  EXPECT_EQ(ui.take(), std::vector<json>{removed});
  EXPECT_EQ(other.take(), std::vector<json>{removed});
  // Forgetting a profile sends nothing to the extensions.
  EXPECT_TRUE(ext.take().size() == 2) << "only the HELLO's NAME and PEERS";
  json file = saved_file();
  // The rewritten file keeps the remaining profiles in their order.
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["id"], "profile-kept");
  EXPECT_EQ(file[1]["id"], "profile-online");
}

TEST_F(UiProtocol, IdentifyGoesToTheBoundConnectionWhateverTheProfile) {
  auto ui = window();
  auto old = extension();
  legacy_grace_expired(state, old.id);
  add_saved_profile("profile-offline", "Viejo");
  old.take(), ui.take();

  // Identify only sends to a bound connection: an unbound saved profile, an unknown id or no id
  // sends nothing.
  act(ui, {{"action", "identify"}, {"id", "profile-offline"}});
  act(ui, {{"action", "identify"}, {"id", "profile-nobody"}});
  act(ui, {{"action", "identify"}});
  EXPECT_TRUE(old.take().empty());

  act(ui, {{"action", "identify"}, {"id", "legacy-1700000000000-1"}});
  EXPECT_EQ(old.take(), std::vector<json>{json({{"action", "IDENTIFY"}, {"name", "Chrome #1"}})});
  EXPECT_TRUE(ui.take().empty());
}

TEST_F(UiProtocol, RenameGoesThroughTheProfileRules) {
  auto ui = window();
  auto ext = extension();
  hello(ext, "profile-rename");
  ext.take(), ui.take();
  // The name is trimmed before it is stored, and the bound extension is told the new name. A
  // non-string name or a missing id is ignored, so the window sees a single profile event.
  act(ui, {{"action", "rename"}, {"id", "profile-rename"}, {"name", "  Cocina  "}});
  EXPECT_EQ(profile("profile-rename").name, "Cocina");
  EXPECT_EQ(ext.take(), std::vector<json>{json({{"action", "NAME"}, {"name", "Cocina"}})});
  act(ui, {{"action", "rename"}, {"id", "profile-rename"}, {"name", 5}});
  act(ui, {{"action", "rename"}, {"name", "Nadie"}});
  EXPECT_EQ(profile("profile-rename").name, "Cocina");
  EXPECT_EQ(names(ui.take()), std::vector<std::string>{"profile"});
}

TEST_F(UiProtocol, MalformedAndDifferentlyCasedActionsAreIgnored) {
  auto ui = window();
  // Actions match only in lowercase and without surrounding spaces. Non-string actions and
  // messages that are not objects with an "action" key are ignored.
  for (const char* text : {R"({"action":"SNAPSHOT"})", R"({"action":"Launch","url":"https://a.example/p"})",
                           R"({"action":"TEST"})", R"({"action":"snapshot "})", R"({"action":1})",
                           R"({"type":"snapshot"})", R"(["snapshot"])", R"("test")", R"(3)"}) {
    SCOPED_TRACE(text);
    act(ui, json::parse(text));
    EXPECT_TRUE(ui.take().empty());
  }
  EXPECT_TRUE(state.recent_drops.empty());
}

TEST_F(UiProtocol, EveryKeyToleratesAValueOfAnyType) {
  auto ui = window();
  auto ext = extension();
  hello(ext, "profile-kept");
  // 72 combinations of action, key and value, none of which may throw, change the profile's name
  // from what HELLO gave it, or record a drop.
  for (const char* action : {"launch", "rename", "identify", "forget"})
    for (const char* key : {"url", "id", "name"})
      for (const json& value : {json(nullptr), json(false), json(-3), json(2.5), json::array({"profile-kept"}),
                                json::object({{"id", "profile-kept"}})}) {
        SCOPED_TRACE(std::string(action) + " " + key + "=" + value.dump());
        EXPECT_NO_THROW(act(ui, {{"action", action}, {key, value}}));
      }
  EXPECT_EQ(profile("profile-kept").name, "Perfil 1");
  EXPECT_TRUE(state.recent_drops.empty());
}

TEST_F(UiProtocol, ClosedClientGetsNoMoreEvents) {
  auto ui = window();
  auto other = window();
  EXPECT_NE(ui.id, other.id);
  // Once closed, the window gets neither its own snapshot, a notice addressed to it, nor a
  // broadcast drop, while the other window still receives the drop.
  close_ui_client(state, ui.id);
  act(ui, {{"action", "snapshot"}});
  send_notice(state, ui.id, NOTICE_INVALID_LINK);
  monitor_drops(1);
  EXPECT_TRUE(ui.take().empty());
  EXPECT_EQ(names(other.take()), std::vector<std::string>{"drop"});
}

}  // namespace
}  // namespace kelmo
