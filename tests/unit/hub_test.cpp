/*
 * Tests the hub's building blocks: profile JSON, first-match profile lookup on a vector and on
 * ProfileList across pushes and erasures, DropRecord's limit of one acknowledgement per target id,
 * the exclusive lock around HubState, compact JSON text, and the millisecond clock. A second
 * fixture checks the sending helpers: PEERS counts, and that sends to unknown, unbound or absent
 * targets go nowhere.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <utility>

#include "server/sending.h"
#include "server/hub.h"
#include "support/protocol_fixture.h"

namespace kelmo {
namespace {

using testing::take_frames;

TEST(Hub, ProfileJsonHasEightKeysInByteOrder) {
  Profile p;
  p.id = "abcdefgh";
  p.name = "Perfil 1";
  // Eight keys in byte order with defaults: zero counters and since, false flags, empty version.
  EXPECT_EQ(to_compact_text(profile_to_json(p)),
            R"({"avgMs":0,"connected":false,"id":"abcdefgh","legacy":false,"name":"Perfil 1",)"
            R"("received":0,"since":0,"version":""})");
}

TEST(Hub, FindProfileIsExactAndFindsTheFirst) {
  std::vector<Profile> profiles;
  EXPECT_EQ(find_profile(profiles, "a"), nullptr);
  profiles = {testing::make_profile("Same"), testing::make_profile("same"), testing::make_profile("same")};
  // Matching is case-sensitive and returns the first of several duplicate ids.
  EXPECT_EQ(find_profile(profiles, "SAME"), nullptr);
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[1]);
}

TEST(Hub, ProfileListFindsTheFirstOfAnIdThroughPushesAndRemovals) {
  ProfileList profiles = {testing::make_profile("aaaaaaaa"), testing::make_profile("same"),
                          testing::make_profile("same")};
  profiles[2].name = "second";
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[1]);
  EXPECT_EQ(find_profile(profiles, "SAME"), nullptr);

  // Lookup keeps pointing to the first entry for an id even after later duplicates are pushed.
  profiles.push_back(testing::make_profile("same"));  // a later duplicate changes nothing
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[1]);
  bool first_removed = false;
  // Removes aaaaaaaa and only the first 'same' (std::exchange flips the flag on first use), so the
  // entry named second becomes the one found.
  profiles.erase_if([&](const Profile& p) { return p.id == "aaaaaaaa" || (p.id == "same" && !std::exchange(first_removed, true)); });
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[0]);
  EXPECT_EQ(profiles[0].name, "second");
  EXPECT_EQ(find_profile(profiles, "aaaaaaaa"), nullptr);
  // A re-pushed id is found again at its new position.
  profiles.push_back(testing::make_profile("aaaaaaaa"));
  EXPECT_EQ(find_profile(profiles, "aaaaaaaa"), &profiles[2]);
}

TEST(Hub, DropRecordKeepsOneAcknowledgementPerProfileIdEvenForRepeatedTargets) {
  DropRecord record;
  record.targets = {"profile-b", "profile-a", "profile-b"};  // the file held profile-b twice
  // Indexes the targets so record_ack can check membership; the repeated profile-b still takes
  // only one ack.
  record.index_targets();
  EXPECT_TRUE(record.record_ack("profile-b", 40));
  EXPECT_FALSE(record.record_ack("profile-b", 50));  // answered already
  EXPECT_FALSE(record.record_ack("profile-c", 10));  // no target
  EXPECT_FALSE(record.record_ack("profile", 10));    // a prefix is another id
  EXPECT_TRUE(record.record_ack("profile-a", 0));
  // acks come out sorted by id, while targets keep their order and duplicates.
  EXPECT_EQ(record.to_json()["acks"], json({{"profile-a", 0}, {"profile-b", 40}}));
  EXPECT_EQ(record.to_json()["targets"], json({"profile-b", "profile-a", "profile-b"}));
}

TEST(Hub, TheLockKeepsEveryHolderAlone) {
  auto hub = std::make_shared<Hub>(HubState{});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  // Four threads each take the lock 20 000 times; inside counts simultaneous holders, and either
  // an overlap or a lost increment fails the test.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto state = hub->lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++state->drop_counter;  // a plain field: a lost update shows a broken lock
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(hub->lock()->drop_counter, 80000u);
}

TEST(Hub, CompactTextEscapesOnlyQuotesBackslashAndControls) {
  json v = {{"b", "\"\\\x01\n\t/é😀\x7f"}, {"a", 1}};
  // Only quotes, backslashes and control bytes are escaped; slash, non-ASCII and 0x7f pass through
  // unchanged, and keys come out sorted.
  EXPECT_EQ(to_compact_text(v), "{\"a\":1,\"b\":\"\\\"\\\\\\u0001\\n\\t/é😀\x7f\"}");
}

TEST(Hub, NowIsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  auto wall_ms = [] {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = wall_ms();
  // now_ms must fall between two wall-clock readings in milliseconds.
  const std::uint64_t now = now_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, wall_ms());
}

// Profiles bound through the real HELLO and the legacy grace, so every state is reachable.
class Sending : public testing::ProtocolTest {
 protected:
  testing::FakeSocket bound(const std::string& profile_id) {
    testing::FakeSocket socket = extension();
    hello(socket, profile_id);
    return socket;
  }
};

TEST_F(Sending, PeersCountsConnectedProfilesIncludingLegacyToEverySocket) {
  testing::FakeSocket a = bound("profile-a");
  testing::FakeSocket b = extension();
  legacy_grace_expired(state, b.id);
  testing::FakeSocket c = extension();
  add_saved_profile("saved-but-gone", "Perfil 9");
  testing::FakeSocket ui = window();
  for (const testing::FakeSocket* s : {&a, &b, &c, &ui}) s->take();

  // Every extension socket, whether bound, legacy or unbound, gets PEERS with connected 2,
  // counting a and the legacy b. A saved profile with no socket is not counted, and windows get
  // nothing.
  broadcast_peers(state);
  for (const testing::FakeSocket* s : {&a, &b, &c})
    EXPECT_EQ(take_frames(s->sender), std::vector<std::string>{R"({"action":"PEERS","connected":2})"});
  EXPECT_TRUE(ui.take().empty());
}

TEST_F(Sending, UnknownOrUnboundTargetsSendNothing) {
  add_saved_profile("saved-offline", "Perfil 1");
  testing::FakeSocket ui = window();
  testing::FakeSocket ext = extension();

  // An unknown profile, a saved profile with no connection, and a connection id that does not
  // exist all send nothing.
  publish_profile(state, "nobody");
  send_to_profile(state, "saved-offline", json{{"action", "NAME"}});
  send_to_connection(state, ext.id + 100, json{{"action", "NAME"}});
  EXPECT_TRUE(ui.take().empty());
  EXPECT_TRUE(ext.take().empty());

  // A known saved profile is still published to the window while offline.
  publish_profile(state, "saved-offline");
  ASSERT_EQ(ui.take().size(), 1u);
}

TEST_F(Sending, SendToProfileReachesItsBoundConnection) {
  testing::FakeSocket a = bound("profile-a");
  testing::FakeSocket b = bound("profile-b");
  a.take(), b.take();
  // Only b's bound socket gets the frame, written as compact text.
  send_to_profile(state, "profile-b", json{{"action", "IDENTIFY"}, {"name", "B"}});
  EXPECT_TRUE(a.take().empty());
  EXPECT_EQ(take_frames(b.sender), std::vector<std::string>{R"({"action":"IDENTIFY","name":"B"})"});
}

}  // namespace
}  // namespace kelmo
