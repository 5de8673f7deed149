// JSON nested past the relay's depth limit, at every door of a real kelmo-relay: it counts as
// invalid JSON there, and nothing deep reaches the state, the window or a dump.
#include <gtest/gtest.h>

#include "protocol_clients.h"

namespace {

using namespace kelmo_test;

constexpr std::size_t TWO_MILLION = 2'000'000;

// A message with an extra key "x" whose value makes the whole text `depth` levels deep.
std::string with_depth(const json& message, std::size_t depth) {
  std::string text = message.dump();
  text.pop_back();
  return text + ",\"x\":" + nested_arrays(depth - 1) + "}";
}

class DeepJson : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.ready) << relay.process.stderr_text(); }
  std::uint16_t port() const { return relay.port; }
  RunningRelay relay;
};

TEST_F(DeepJson, ExtensionFramesPastTheLimitAreIgnored) {
  auto ext = connect_extension(port());
  // Ignored: the ping that follows is answered first.
  ext->ws.send(with_depth(hello("profile-deep"), 257));
  ext->send({{"type", "ping"}});
  EXPECT_EQ(ext->next(), json({{"type", "pong"}}));
  ext->ws.send(with_depth(hello("profile-deep"), 256));
  EXPECT_EQ(ext->next()["action"], "NAME");
}

TEST_F(DeepJson, AnAcknowledgementWithAResultTwoMillionLevelsDeepIsIgnored) {
  auto ui = connect_window(port());
  auto ext = connect_extension(port());
  ext->send(hello("profile-target"));
  ASSERT_EQ(ext->next()["action"], "NAME");
  ASSERT_EQ(http_get(port(), "/drop?url=https://shop.example/deep").status, 200);
  json open = ext->next_where([](const json& m) { return m.value("action", "") == "OPEN_URL"; });
  ASSERT_TRUE(open.is_object());

  std::string ack = json({{"action", "DROP_ACK"}, {"dropId", open["dropId"]}}).dump();
  ack.pop_back();
  ASSERT_TRUE(ext->ws.send(ack + ",\"result\":" + nested_arrays(TWO_MILLION) + "}"));
  ext->send({{"type", "ping"}});
  EXPECT_EQ(ext->next_where([](const json& m) { return m.contains("type"); }), json({{"type", "pong"}}));

  // The window's first acknowledgement is the plain one that follows.
  ext->send({{"action", "DROP_ACK"}, {"dropId", open["dropId"]}, {"result", "opened"}});
  json event = ui->next_of_type("ack");
  EXPECT_EQ(event["result"], "opened");
  EXPECT_EQ(event["dropId"], open["dropId"]);
}

TEST_F(DeepJson, WindowFramesPastTheLimitAreIgnored) {
  auto ui = connect_window(port());
  // A refused launch is answered by a notice; ignored, the snapshot that follows comes first.
  const json refused_launch = {{"action", "launch"}, {"url", "ftp://shop.example/p"}};
  for (std::size_t depth : {std::size_t{257}, TWO_MILLION}) {
    ASSERT_TRUE(ui->ws.send(with_depth(refused_launch, depth)));
    ui->send({{"action", "snapshot"}});
    EXPECT_EQ(ui->next()["type"], "server") << depth;
    ASSERT_EQ(ui->next()["type"], "larkbell");
  }
  ASSERT_TRUE(ui->ws.send(with_depth(refused_launch, 256)));
  EXPECT_EQ(ui->next()["type"], "notice");
}

TEST(DeepJsonFile, AProfileFileTwoMillionLevelsDeepLoadsNothingAndIsKeptAtTheFirstSave) {
  TempDir data;
  const std::filesystem::path file = data.path / "profiles.json";
  const std::string text =
      R"([{"id":"profile-old","name":"Vieja","x":)" + nested_arrays(TWO_MILLION) + "}]";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  RelayProcess relay;
  relay.start(pick_free_port(), data.path);
  ASSERT_TRUE(relay.wait_ready()) << relay.stderr_text();

  // No profile comes between the snapshot's head and the notice.
  auto ui = connect_window(relay.port());
  ui->send({{"action", "launch"}, {"url", "ftp://shop.example/p"}});
  EXPECT_EQ(ui->next()["type"], "notice");

  auto ext = connect_extension(relay.port());
  ext->send(hello("profile-new"));
  ASSERT_EQ(ext->next()["action"], "NAME");  // bound and saved before the reply
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(data.path))
    if (entry.path().filename().string().starts_with("profiles.json.bad-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0], std::ios::binary);
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(in), {}, text.begin(), text.end()));
  EXPECT_NE(relay.stderr_text().find(kept[0].string()), std::string::npos) << relay.stderr_text();

  std::ifstream saved(file, std::ios::binary);
  json now = json::parse(saved, nullptr, false);
  ASSERT_TRUE(now.is_array());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["id"], "profile-new");
}

}  // namespace
