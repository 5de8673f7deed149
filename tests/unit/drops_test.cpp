/*
 * Tests dispatch_drop, which sends a dropped link to every connected profile except the sender and
 * files a record of it in the recent-drops ring. The fixture builds sockets through the same HELLO
 * and legacy-grace paths the relay uses, then clears their early frames. Each test checks the
 * frames each socket received, the per-profile received counters, the window events and the JSON
 * of the newest record. A record lists targets, missed profiles, the source kind and sender, and
 * an acks map that stays empty until acknowledgements arrive.
 */
#include <gtest/gtest.h>

#include "server/drops.h"
#include "support/protocol_fixture.h"

namespace kelmo {
namespace {

using testing::FakeSocket;
using testing::names;

// Profiles are bound through the real HELLO (and the legacy grace), so every state here is
// one the relay reaches.
class DispatchDrop : public testing::ProtocolTest {
 protected:
  // Binds a fresh extension socket to profile_id by sending a real HELLO; the returned socket
  // still holds the frames that HELLO produced.
  FakeSocket bound(const std::string& profile_id) {
    FakeSocket socket = extension();
    hello(socket, profile_id);
    return socket;
  }
  // Gives an extension socket a legacy identity by letting its grace run out without any HELLO.
  FakeSocket legacy() {
    FakeSocket socket = extension();
    legacy_grace_expired(state, socket.id);
    return socket;
  }
  // Drains each socket's queued frames so later take() calls see only what the step under test
  // sent.
  void forget_frames(std::initializer_list<const FakeSocket*> sockets) {
    for (const FakeSocket* s : sockets) s->take();
  }
};

TEST_F(DispatchDrop, SenderIsSkippedOthersGetOpenUrlThenWindowSeesDropAndTargets) {
  FakeSocket a = bound("profile-a");
  FakeSocket b = bound("profile-b");
  FakeSocket c = bound("profile-c");
  FakeSocket ui = window();
  forget_frames({&a, &b, &c, &ui});

  const std::string url = "https://shop.example/p/1?x=1";
  // The return value counts reached sockets: b and c, since the sender a is skipped.
  EXPECT_EQ(dispatch_drop(state, DropKind::profile, url, std::string("profile-a")), 2u);

  EXPECT_TRUE(a.take().empty());
  for (const FakeSocket* s : {&b, &c}) {
    auto got = s->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["action"], "OPEN_URL");
    EXPECT_EQ(got[0]["url"], url);
    EXPECT_EQ(got[0]["dropId"], "1700000000000-1");
    // The OPEN_URL timestamp equals the record's at field, so the sent frame and the stored record
    // agree.
    EXPECT_EQ(got[0]["timestamp"], state.recent_drops.front().to_json()["at"]);
  }
  EXPECT_EQ(profile("profile-a").received, 0u);
  EXPECT_EQ(profile("profile-b").received, 1u);
  EXPECT_EQ(profile("profile-c").received, 1u);

  auto events = ui.take();
  // Three window events in order: the drop record, then one profile update for each target whose
  // received count rose.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "drop");
  const json& record = events[0]["drop"];
  EXPECT_EQ(record["targets"], json({"profile-b", "profile-c"}));
  EXPECT_EQ(record["missed"], json::array());
  EXPECT_EQ(record["source"], json({{"kind", "profile"}, {"profileId", "profile-a"}}));
  EXPECT_EQ(record["acks"], json::object());
  EXPECT_EQ(events[1]["profile"]["id"], "profile-b");
  EXPECT_EQ(events[1]["profile"]["received"], 1);
  EXPECT_EQ(events[2]["profile"]["id"], "profile-c");
  // The record's compact text starts with acks, which shows keys are written in byte order.
  EXPECT_EQ(to_compact_text(record).substr(0, 9), "{\"acks\":{");
}

TEST_F(DispatchDrop, SavedAndDisconnectedProfilesAreMissed) {
  add_saved_profile("saved-offline", "Perfil 1");
  FakeSocket gone = bound("profile-gone");
  close_extension_connection(state, gone.id);
  gone.take();

  // A monitor drop has no sender, so profileId is null; a saved profile with no socket and a
  // profile whose connection closed are both listed as missed, and the drop reaches nobody.
  EXPECT_EQ(dispatch_drop(state, DropKind::monitor, std::string("https://a.example/"), std::nullopt), 0u);
  const json record = state.recent_drops.front().to_json();
  EXPECT_EQ(record["missed"], json({"saved-offline", "profile-gone"}));
  EXPECT_EQ(record["targets"], json::array());
  EXPECT_EQ(record["source"], json({{"kind", "monitor"}, {"profileId", nullptr}}));
  EXPECT_TRUE(gone.take().empty());
}

TEST_F(DispatchDrop, ATestDropSkipsLegacyProfilesAndIsRecordedEvenWhenItReachesNobody) {
  struct Case {
    bool with_plain_profile;
    std::uint64_t reached;
    json targets;
  };
  // Runs once with a plain bound profile and once with only the legacy one; a test drop goes out
  // as KELMO_TEST, never to legacy profiles, and is recorded either way.
  for (const Case& c : {Case{true, 1, json({"profile-p"})}, Case{false, 0, json::array()}}) {
    SCOPED_TRACE(c.with_plain_profile);
    reset();
    FakeSocket old = legacy();
    std::optional<FakeSocket> plain;
    if (c.with_plain_profile) plain = bound("profile-p");
    FakeSocket ui = window();
    forget_frames({&old, &ui});
    if (plain) plain->take();

    EXPECT_EQ(dispatch_drop(state, DropKind::test, std::nullopt, std::nullopt), c.reached);
    EXPECT_TRUE(old.take().empty());
    if (plain) {
      EXPECT_EQ(plain->take(),
                std::vector<json>{json({{"action", "KELMO_TEST"}, {"dropId", "1700000000000-1"}})});
    }
    ASSERT_EQ(state.recent_drops.size(), 1u);
    const json record = state.recent_drops.front().to_json();
    EXPECT_EQ(record["url"], nullptr);
    EXPECT_EQ(record["source"]["kind"], "test");
    EXPECT_EQ(record["targets"], c.targets);
    EXPECT_EQ(record["missed"], json::array());
    EXPECT_EQ(names(ui.take()).front(), "drop");
  }
}

TEST_F(DispatchDrop, IdsCountUpAndTheRingKeepsTheNewestForty) {
  // Odd i give manual drops with a URL and even i give URL-less test drops; with no sockets each
  // one reaches nobody but is still recorded.
  for (int i = 1; i <= 41; ++i)
    dispatch_drop(state, i % 2 ? DropKind::manual : DropKind::test,
                  i % 2 ? std::optional<std::string>("https://a.example/" + std::to_string(i))
                        : std::nullopt,
                  std::nullopt);
  // 41 drops into a ring of RECENT_DROPS_LIMIT: the newest (-41) is at the front, the oldest kept
  // is -2 and -1 is pushed out, while the counter still counts all 41.
  ASSERT_EQ(state.recent_drops.size(), RECENT_DROPS_LIMIT);
  EXPECT_EQ(state.recent_drops.front().to_json()["id"], "1700000000000-41");
  EXPECT_EQ(state.recent_drops.back().to_json()["id"], "1700000000000-2");
  EXPECT_EQ(state.drop_counter, 41u);
}

}  // namespace
}  // namespace kelmo
