// The window protocol over real WebSockets on "/ui" of a kelmo-relay.
#include <gtest/gtest.h>

#include "protocol_clients.h"

namespace {

using namespace kelmo_test;

TEST(UiFlow, TwoWindowsSeeEachOthersLaunchesAndOnlyTheCauserSeesItsNotice) {
  RunningRelay relay;
  ASSERT_TRUE(relay.ready) << relay.process.stderr_text();
  auto first = connect_window(relay.port, /*registered=*/false);
  auto second = connect_window(relay.port);

  first->send({{"action", "snapshot"}});
  EXPECT_EQ(first->next(), json({{"type", "server"}, {"status", "listening"}, {"port", relay.port}}));
  EXPECT_EQ(first->next(), json({{"type", "larkbell"}, {"status", "disabled"}}));

  auto ext = connect_extension(relay.port);
  ext->send(hello("profile-window"));
  ASSERT_EQ(ext->next()["action"], "NAME");
  ASSERT_EQ(ext->next()["action"], "PEERS");

  const std::string url = "https://shop.example/launch/7";
  first->send({{"action", "launch"}, {"url", url}});
  json open = ext->next();
  EXPECT_EQ(open["action"], "OPEN_URL");
  EXPECT_EQ(open["url"], url);
  for (JsonClient* window : {first.get(), second.get()}) {
    json drop = window->next_of_type("drop")["drop"];
    EXPECT_EQ(drop["id"], open["dropId"]);
    EXPECT_EQ(drop["source"]["kind"], "manual");
    EXPECT_EQ(drop["targets"], json({"profile-window"}));
  }

  // A refused launch from the second window: only it hears why. The first window's next
  // message is then the following drop, with no notice before it.
  second->send({{"action", "launch"}, {"url", "ftp://shop.example/p"}});
  EXPECT_EQ(second->next_where([](const json& m) { return m.value("type", "") != "profile"; }),
            json({{"type", "notice"}, {"text", "Ese enlace no es válido."}, {"error", true}}));
  second->send({{"action", "launch"}, {"url", url + "?otra=1"}});
  json next = first->next_where([](const json& m) { return m.value("type", "") != "profile"; });
  EXPECT_EQ(next["type"], "drop");
  EXPECT_EQ(next["drop"]["url"], url + "?otra=1");
}

}  // namespace
