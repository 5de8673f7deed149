/*
 * Drives the larkbell status through heartbeats, disconnect reports, the announcer's connection
 * closing and a watchdog expiring. Each test starts with an announcer bound to
 * "profile-announcer", a bystander extension and a UI window. A status change must reach the
 * bystander as LARKBELL_SYNC_STATUS and the window as a "larkbell" event, and no change must send
 * nothing. A heartbeat's follow-up carries a watchdog sequence number, and only the latest one
 * acts when it expires.
 */
#include <gtest/gtest.h>

#include "server/larkbell.h"
#include "support/protocol_fixture.h"

namespace kelmo {
namespace {

class Larkbell : public testing::ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    start();
  }
  void start() {
    announcer = extension();
    hello(announcer, "profile-announcer");
    bystander = extension();
    ui = window();
  }
  // Discards what the sockets have received so far, so later expectations see only messages caused
  // by the event under test.
  void clear() {
    announcer.take();
    bystander.take();
    ui.take();
  }
  // Keeps the follow-up so a test can later expire the watchdog this heartbeat asked for.
  void heartbeat() { last_follow_up = send(announcer, {{"action", "LARKBELL_HEARTBEAT"}}); }
  // Both messages of a change to `status`, or nothing.
  void expect_told(const char* status) {
    EXPECT_EQ(bystander.take(), std::vector<json>{json({{"action", "LARKBELL_SYNC_STATUS"}, {"status", status}})});
    EXPECT_EQ(ui.take(), std::vector<json>{json({{"type", "larkbell"}, {"status", status}})});
  }
  void expect_silence() {
    EXPECT_TRUE(bystander.take().empty());
    EXPECT_TRUE(ui.take().empty());
  }

  testing::FakeSocket announcer, bystander, ui;
  ExtensionFollowUp last_follow_up;
};

TEST_F(Larkbell, EveryTransitionOfTheStatusTable) {
  enum class Event { heartbeat, disconnect_report, announcer_closes, watchdog };
  struct Case {
    const char* from;
    Event event;
    const char* to;
    bool told;
  };
  for (const Case& c : {Case{"disabled", Event::heartbeat, "connected", true},
                        Case{"disabled", Event::disconnect_report, "disconnected", true},
                        Case{"connected", Event::heartbeat, "connected", false},
                        Case{"connected", Event::disconnect_report, "disconnected", true},
                        Case{"connected", Event::announcer_closes, "disconnected", true},
                        Case{"connected", Event::watchdog, "disconnected", true},
                        Case{"disconnected", Event::heartbeat, "connected", true},
                        Case{"disconnected", Event::disconnect_report, "disconnected", false}}) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // Every case starts from a fresh hub: "disabled" is the status right after start, "connected"
    // is reached by a heartbeat and "disconnected" by the bystander's report.
    reset();
    start();
    if (std::string(c.from) == "connected") heartbeat();
    if (std::string(c.from) == "disconnected") send(bystander, {{"action", "LARKBELL_DISCONNECT"}});
    ASSERT_EQ(larkbell_status_text(state.larkbell_status), c.from);
    clear();
    switch (c.event) {
      case Event::heartbeat: heartbeat(); break;
      case Event::disconnect_report: send(bystander, {{"action", "LARKBELL_DISCONNECT"}}); break;
      case Event::announcer_closes: close_extension_connection(state, announcer.id); break;
      // Only the case from "connected" fires the watchdog, so last_follow_up holds the sequence
      // number of the heartbeat sent just above.
      case Event::watchdog: larkbell_watchdog_expired(state, *last_follow_up.larkbell_watchdog_seq); break;
    }
    EXPECT_EQ(larkbell_status_text(state.larkbell_status), c.to);
    if (!c.told) {
      expect_silence();
      continue;
    }
    if (c.event != Event::announcer_closes) {
      expect_told(c.to);
      continue;
    }
    // The close also releases the profile: the status change comes first.
    auto events = ui.take();
    // Only the first of the window's two events is checked in full; the bystander's messages are
    // checked by action name and order.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], json({{"type", "larkbell"}, {"status", "disconnected"}}));
    EXPECT_EQ(testing::names(bystander.take()), (std::vector<std::string>{"LARKBELL_SYNC_STATUS", "PEERS"}));
  }
}

TEST_F(Larkbell, HeartbeatNamesTheAnnouncerAndAsksForAWatchdog) {
  clear();
  heartbeat();
  // The first heartbeat of a test gets sequence number 1 and the next one below gets 2.
  EXPECT_EQ(last_follow_up.larkbell_watchdog_seq, 1u);
  EXPECT_EQ(state.larkbell_profile_id, "profile-announcer");
  expect_told("connected");
  // An unbound sender first gets a legacy identity and becomes the announcer.
  auto fresh = extension();
  EXPECT_EQ(send(fresh, {{"action", "LARKBELL_HEARTBEAT"}}).larkbell_watchdog_seq, 2u);
  EXPECT_EQ(state.larkbell_profile_id, "legacy-1700000000000-1");
  // A disconnect report gives no identity and starts nothing.
  auto silent = extension();
  EXPECT_FALSE(send(silent, {{"action", "LARKBELL_DISCONNECT"}}).larkbell_watchdog_seq);
  EXPECT_EQ(bound_to(silent), std::nullopt);
  EXPECT_EQ(state.larkbell_profile_id, std::nullopt);
}

TEST_F(Larkbell, OnlyTheWatchdogOfTheLatestReportFires) {
  heartbeat();
  const std::uint64_t first = *last_follow_up.larkbell_watchdog_seq;
  heartbeat();
  const std::uint64_t second = *last_follow_up.larkbell_watchdog_seq;
  clear();
  // first was replaced by the second heartbeat's watchdog, so its expiry changes nothing and sends
  // nothing.
  larkbell_watchdog_expired(state, first);
  EXPECT_EQ(larkbell_status_text(state.larkbell_status), "connected");
  expect_silence();
  larkbell_watchdog_expired(state, second);
  EXPECT_EQ(larkbell_status_text(state.larkbell_status), "disconnected");
  expect_told("disconnected");

  // A disconnect report while already disconnected sends nothing but stops a waiting watchdog.
  heartbeat();
  const std::uint64_t waiting = *last_follow_up.larkbell_watchdog_seq;
  send(bystander, {{"action", "LARKBELL_DISCONNECT"}});
  heartbeat();
  send(bystander, {{"action", "LARKBELL_DISCONNECT"}});
  clear();
  send(bystander, {{"action", "LARKBELL_DISCONNECT"}});
  expect_silence();
  heartbeat();
  clear();
  // waiting belongs to a heartbeat superseded by later reports and heartbeats, so its expiry
  // leaves the status connected.
  larkbell_watchdog_expired(state, waiting);
  EXPECT_EQ(larkbell_status_text(state.larkbell_status), "connected");
}

TEST_F(Larkbell, OnlyTheLatestAnnouncersCloseDisconnects) {
  auto second = extension();
  hello(second, "profile-second");
  heartbeat();
  send(second, {{"action", "LARKBELL_HEARTBEAT"}});
  EXPECT_EQ(state.larkbell_profile_id, "profile-second");
  // The second extension's heartbeat made it the announcer, so closing the first one does not
  // change the status.
  close_extension_connection(state, announcer.id);
  EXPECT_EQ(larkbell_status_text(state.larkbell_status), "connected");
  close_extension_connection(state, second.id);
  EXPECT_EQ(larkbell_status_text(state.larkbell_status), "disconnected");
}

}  // namespace
}  // namespace kelmo
