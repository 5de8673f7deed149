// The timers that the extension connection starts: the legacy grace and the Larkbell
// watchdog, shortened through kelmo-relay's test hook.
#include <gtest/gtest.h>

#include "protocol_clients.h"

namespace {

using namespace kelmo_test;

TEST(ConnectionTimers, GraceAndWatchdogRunOutOnTheRelaysTimings) {
  RunningRelay relay(Headers{{"KELMO_RELAY_TEST_TIMINGS", "legacy_grace=50,larkbell_watchdog=200"}});
  ASSERT_TRUE(relay.ready) << relay.process.stderr_text();
  auto window = connect_window(relay.port);

  // A silent extension gets its legacy identity once the grace time is over.
  auto silent = connect_extension(relay.port);
  json legacy = window->next_of_type("profile");
  EXPECT_EQ(legacy["profile"]["legacy"], true);

  // A heartbeat makes Larkbell "connected"; the watchdog then makes it "disconnected" by
  // itself, while the extension stays connected.
  auto announcer = connect_extension(relay.port);
  announcer->send(hello("larkbell-profile-1"));
  announcer->send({{"action", "LARKBELL_HEARTBEAT"}});
  EXPECT_EQ(window->next_of_type("larkbell")["status"], "connected");
  EXPECT_EQ(window->next_of_type("larkbell")["status"], "disconnected");
  HttpResult status = http_get(relay.port, "/status");
  EXPECT_NE(status.body.find("\"connectedClients\":2"), std::string::npos) << status.body;
}

}  // namespace
