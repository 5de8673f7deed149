#include <gtest/gtest.h>

#include "server/drops.h"
#include "support/state_fixture.h"

namespace kelmo {
namespace {

using testing::add_bound_profile;
using testing::add_ui_client;
using testing::take_messages;

HubState fresh_state() {
  HubState state;
  state.run_id = "1700000000000";
  return state;
}

TEST(DispatchDrop, SenderIsSkippedOthersGetOpenUrlThenWindowSeesDropAndTargets) {
  HubState state = fresh_state();
  SocketSender a = add_bound_profile(state, "profile-a");
  SocketSender b = add_bound_profile(state, "profile-b");
  SocketSender c = add_bound_profile(state, "profile-c");
  SocketSender ui = add_ui_client(state);

  const std::string url = "https://shop.example/p/1?x=1";
  EXPECT_EQ(dispatch_drop(state, "profile", url, std::string("profile-a")), 2u);

  EXPECT_TRUE(take_messages(a).empty());
  for (const SocketSender* s : {&b, &c}) {
    auto got = take_messages(*s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["action"], "OPEN_URL");
    EXPECT_EQ(got[0]["url"], url);
    EXPECT_EQ(got[0]["dropId"], "1700000000000-1");
    EXPECT_EQ(got[0]["timestamp"], state.recent_drops.front().to_json()["at"]);
  }
  EXPECT_EQ(state.profiles[0].received, 0u);
  EXPECT_EQ(state.profiles[1].received, 1u);
  EXPECT_EQ(state.profiles[2].received, 1u);

  auto events = take_messages(ui);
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
  EXPECT_EQ(to_compact_text(record).substr(0, 9), "{\"acks\":{");
}

TEST(DispatchDrop, UnreachableProfilesAreMissed) {
  HubState state = fresh_state();
  state.profiles.push_back(testing::make_profile("saved-offline"));
  state.profiles.push_back(testing::make_profile("connected-unbound", /*connected=*/true));
  SocketSender d = add_bound_profile(state, "profile-d");
  state.profiles.back().connected = false;  // bound entry left but marked not connected

  EXPECT_EQ(dispatch_drop(state, "monitor", std::string("https://a.example/"), std::nullopt), 0u);
  const json record = state.recent_drops.front().to_json();
  EXPECT_EQ(record["missed"], json({"saved-offline", "connected-unbound", "profile-d"}));
  EXPECT_EQ(record["targets"], json::array());
  EXPECT_EQ(record["source"]["profileId"], nullptr);
  EXPECT_TRUE(take_messages(d).empty());
}

TEST(DispatchDrop, TestDropSkipsLegacyProfilesAndSendsKelmoTest) {
  HubState state = fresh_state();
  SocketSender legacy = add_bound_profile(state, "legacy-1-1", /*legacy=*/true);
  SocketSender plain = add_bound_profile(state, "profile-p");

  EXPECT_EQ(dispatch_drop(state, "test", std::nullopt, std::nullopt), 1u);
  EXPECT_TRUE(take_messages(legacy).empty());
  EXPECT_EQ(take_messages(plain),
            std::vector<json>{json({{"action", "KELMO_TEST"}, {"dropId", "1700000000000-1"}})});
  const json record = state.recent_drops.front().to_json();
  EXPECT_EQ(record["url"], nullptr);
  EXPECT_EQ(record["targets"], json({"profile-p"}));
  EXPECT_EQ(record["missed"], json::array());
}

TEST(DispatchDrop, TestWithOnlyLegacyProfilesReachesNobodyButIsRecorded) {
  HubState state = fresh_state();
  add_bound_profile(state, "legacy-1-1", true);
  SocketSender ui = add_ui_client(state);
  EXPECT_EQ(dispatch_drop(state, "test", std::nullopt, std::nullopt), 0u);
  ASSERT_EQ(state.recent_drops.size(), 1u);
  EXPECT_EQ(state.recent_drops.front().to_json()["targets"], json::array());
  EXPECT_EQ(state.recent_drops.front().to_json()["missed"], json::array());
  EXPECT_EQ(take_messages(ui).size(), 1u);
}

TEST(DispatchDrop, IdsCountUpAndTheRingKeepsTheNewestForty) {
  HubState state = fresh_state();
  for (int i = 1; i <= 41; ++i)
    dispatch_drop(state, i % 2 ? "manual" : "test",
                  i % 2 ? std::optional<std::string>("https://a.example/" + std::to_string(i))
                        : std::nullopt,
                  std::nullopt);
  ASSERT_EQ(state.recent_drops.size(), RECENT_DROPS_LIMIT);
  EXPECT_EQ(state.recent_drops.front().to_json()["id"], "1700000000000-41");
  EXPECT_EQ(state.recent_drops.back().to_json()["id"], "1700000000000-2");
  EXPECT_EQ(state.drop_counter, 41u);
}

}  // namespace
}  // namespace kelmo
