/*
 * Tests how the relay handles JSON frames from extension sockets: ping replies, HELLO binding and
 * its profile-id rule, BROADCAST_DROP with its link checks and duplicate filter, DROP_ACK latency
 * bookkeeping, SET_NAME, and closing connections one at a time or all together. Most tests push
 * frames through the fixture's send(). Others call prepare_extension_message and
 * handle_extension_message directly to pass a chosen verdict or clock value. Checks read HubState:
 * profiles, connection bindings, recent drops, duplicate stamps, the saved profiles file, and
 * frames queued on fake sockets.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "server/drops.h"
#include "server/extension_protocol.h"
#include "support/protocol_fixture.h"

namespace kelmo {
namespace {

using testing::names;
using testing::peers;
using testing::FakeSocket;

class ExtensionProtocol : public testing::ProtocolTest {};

TEST_F(ExtensionProtocol, PingIsAnsweredFirstAndMalformedOrUnknownMessagesAreIgnored) {
  struct Case {
    const char* text;
    bool pong;
  };
  // Only an exact lowercase type ping gets a pong, and it wins over an action in the same frame.
  // Actions must match exactly in case and spacing, and frames that are not objects or have no
  // string action are dropped without a reply.
  for (const Case& c : {Case{R"({"type":"ping"})", true},
                        Case{R"({"type":"ping","action":"HELLO","profileId":"abcdefgh"})", true},
                        Case{R"({"type":"PING"})", false},
                        Case{R"({"action":"hello","profileId":"abcdefgh"})", false},
                        Case{R"({"action":"HELLO ","profileId":"abcdefgh"})", false},
                        Case{R"({"action":"Broadcast_Drop","url":"https://a.example/p"})", false},
                        Case{R"({"action":7})", false},
                        Case{R"({})", false},
                        Case{R"(["HELLO"])", false},
                        Case{R"("HELLO")", false},
                        Case{R"(42)", false},
                        Case{R"(null)", false}}) {
    SCOPED_TRACE(c.text);
    auto ext = extension();
    send(ext, json::parse(c.text));
    const std::vector<json> expected = c.pong ? std::vector<json>{json{{"type", "pong"}}} : std::vector<json>{};
    EXPECT_EQ(ext.take(), expected);
    // None of these frames, not even the ping that carries a HELLO, binds the connection.
    EXPECT_EQ(bound_to(ext), std::nullopt);
  }
  // Nothing here created a profile or a drop.
  EXPECT_TRUE(state.profiles.empty());
  EXPECT_TRUE(state.recent_drops.empty());
}

TEST_F(ExtensionProtocol, EveryKeyOfEveryActionToleratesAValueOfAnyType) {
  // Each key of each action is sent with a value of every JSON type, including the largest
  // unsigned 64-bit number and a string holding a NUL byte, on both a bound and an unbound socket;
  // handling must never throw.
  const std::vector<std::pair<const char*, std::vector<const char*>>> actions = {
      {"HELLO", {"profileId", "version"}}, {"BROADCAST_DROP", {"url", "source"}},
      {"DROP_ACK", {"dropId", "result"}},  {"SET_NAME", {"name"}},
      {"LARKBELL_HEARTBEAT", {"type"}},    {"LARKBELL_DISCONNECT", {"type"}}};
  const std::vector<json> odd = {nullptr, true, -1, 1.5, 18446744073709551615u, "", std::string(1, '\0'),
                                 json::array({1}), json::object({{"a", 1}})};
  auto bound = extension();
  hello(bound, "profile-bound");
  // A drop is filed beforehand so DROP_ACK lookups have a real record to search.
  dispatch_drop(state, DropKind::monitor, "https://shop.example/p", std::nullopt);
  for (const auto& [action, keys] : actions)
    for (const char* key : keys)
      for (const json& value : odd) {
        SCOPED_TRACE(std::string(action) + " " + key + "=" + value.dump());
        auto fresh = extension();
        for (const auto* socket : {&bound, &fresh})
          EXPECT_NO_THROW(send(*socket, {{"action", action}, {key, value}}));
      }
  // None of the odd frames, including odd HELLOs on the bound socket, moves its original binding.
  EXPECT_EQ(bound_to(bound), "profile-bound");
}

TEST_F(ExtensionProtocol, ProfileIdRuleDecidesBetweenBindingAndALegacyIdentity) {
  struct Case {
    json profile_id;
    bool binds;
  };
  // Valid ids are 8 to 64 characters of ASCII letters, digits, '-' and '_'. Anything else,
  // including a non-string or a missing id, still binds the socket, but to a legacy profile.
  for (const Case& c : {Case{std::string(7, 'a'), false}, Case{std::string(8, 'a'), true},
                        Case{std::string(64, 'Z'), true}, Case{std::string(65, 'Z'), false},
                        Case{"Az09-_xy", true}, Case{"abc.defgh", false}, Case{"abcdéfgh", false},
                        Case{"abcd efgh", false}, Case{12345678, false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.profile_id.dump());
    auto ext = extension();
    json hello_message = {{"action", "HELLO"}};
    // A null case means the profileId key is left out entirely.
    if (!c.profile_id.is_null()) hello_message["profileId"] = c.profile_id;
    send(ext, hello_message);
    ASSERT_TRUE(bound_to(ext).has_value()) << "every HELLO leaves the connection bound";
    const Profile& p = profile(*bound_to(ext));
    EXPECT_EQ(p.legacy, !c.binds);
    // A legacy profile's id is generated, so the id is compared only in binding cases.
    if (c.binds) { EXPECT_EQ(p.id, c.profile_id); }
  }
}

TEST_F(ExtensionProtocol, VersionIsCutToTwentyCharactersAndNonStringsCountAsEmpty) {
  std::string accents25;
  for (int i = 0; i < 25; ++i) accents25 += "é";
  struct Case {
    json version;
    std::string stored;
  };
  // The cut counts characters, not bytes: 25 two-byte 'é' keep 20 characters, which is 40 bytes. A
  // number or null is stored as an empty version.
  for (const Case& c : {Case{"1.2.3", "1.2.3"}, Case{std::string(25, 'v'), std::string(20, 'v')},
                        Case{accents25, accents25.substr(0, 40)}, Case{3, ""}, Case{nullptr, ""}}) {
    SCOPED_TRACE(c.version.dump());
    auto ext = extension();
    send(ext, {{"action", "HELLO"}, {"profileId", "profile-version"}, {"version", c.version}});
    EXPECT_EQ(profile("profile-version").version, c.stored);
  }
}

TEST_F(ExtensionProtocol, AnnouncedSourceGivesTheDropKind) {
  struct Case {
    json source;
    const char* kind;
  };
  auto ext = extension();
  hello(ext, "profile-source");
  int n = 0;
  // Only two exact lowercase source strings map to their own kinds. Other strings, other case,
  // non-strings and a missing key all give profile.
  for (const Case& c : {Case{"discord", "larkbell"}, Case{"Discord", "profile"}, Case{"shortcut", "shortcut"},
                        Case{"stock", "profile"}, Case{5, "profile"}, Case{nullptr, "profile"}}) {
    SCOPED_TRACE(c.source.dump());
    // Each URL is different so the duplicate filter never drops one, and every round adds exactly
    // one record.
    json message = {{"action", "BROADCAST_DROP"}, {"url", "https://shop.example/p/" + std::to_string(++n)}};
    if (!c.source.is_null()) message["source"] = c.source;
    send(ext, message);
    ASSERT_EQ(state.recent_drops.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(state.recent_drops.front().to_json()["source"], json({{"kind", c.kind}, {"profileId", "profile-source"}}));
  }
}

TEST_F(ExtensionProtocol, DropReachesTheOtherProfilesWithTheLinkUnchanged) {
  auto a = extension();
  auto b = extension();
  auto c = extension();
  hello(a, "profile-aaa");
  hello(b, "profile-bbb");
  hello(c, "profile-ccc");
  a.take(), b.take(), c.take();
  // Leading blanks, upper case, query and fragment are forwarded untouched; the looser matching
  // applies only to duplicate keys, as DuplicateFilterWindowAndKeys shows.
  const std::string url = "  HTTPS://Shop.example/P/1?size=42#top";
  send(a, {{"action", "BROADCAST_DROP"}, {"url", url}});
  EXPECT_TRUE(a.take().empty());
  for (auto* other : {&b, &c}) {
    auto got = other->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["action"], "OPEN_URL");
    EXPECT_EQ(got[0]["url"], url);
  }
  EXPECT_EQ(state.recent_drops.front().to_json()["targets"], json({"profile-bbb", "profile-ccc"}));
}

TEST_F(ExtensionProtocol, RefusedAnnouncementStillGivesAnUnboundConnectionALegacyIdentity) {
  // Refused links: missing, non-string, non-web scheme, no scheme, and an image file. The unbound
  // sender still gets a legacy profile, but no drop or duplicate stamp is stored.
  for (const json& url : {json(), json(17), json("ftp://shop.example/p"), json("shop.example/p"),
                          json("https://shop.example/img/p.PNG")}) {
    SCOPED_TRACE(url.dump());
    auto ext = extension();
    json message = {{"action", "BROADCAST_DROP"}};
    if (!url.is_null()) message["url"] = url;
    send(ext, message);
    ASSERT_TRUE(bound_to(ext).has_value());
    EXPECT_TRUE(profile(*bound_to(ext)).legacy);
  }
  EXPECT_TRUE(state.recent_drops.empty());
  EXPECT_TRUE(state.recent_urls.empty());
}

TEST_F(ExtensionProtocol, LockedStepActsOnTheVerdictJudgedBeforeIt) {
  auto sender = extension();
  auto target = extension();
  hello(target, "profile-target");
  target.take();
  const json message = {{"action", "BROADCAST_DROP"}, {"url", "https://shop.example/p/1"}};
  // prepare_extension_message judges the link by itself and returns the verdict: here accepted,
  // with a key equal to the URL.
  const ExtensionPrepared prepared = prepare_extension_message(message);
  ASSERT_TRUE(prepared.link.accepted());
  EXPECT_EQ(prepared.link.key, "https://shop.example/p/1");
  // A frame typed ping gets no web verdict even though it carries a web URL.
  EXPECT_FALSE(prepare_extension_message({{"type", "ping"}, {"action", "BROADCAST_DROP"}, {"url", "https://a.example/"}})
                   .link.web);

  // A verdict of refusal stops the drop after the legacy identity, whatever the frame says.
  handle_extension_message(state, sender.id, message, ExtensionPrepared{}, 1000);
  // The sender got a legacy identity, which the target learns through a PEERS count, but no drop
  // went out.
  EXPECT_TRUE(bound_to(sender).has_value());
  EXPECT_TRUE(state.recent_drops.empty());
  EXPECT_TRUE(state.recent_urls.empty());
  EXPECT_EQ(names(target.take()), std::vector<std::string>{"PEERS"});

  // With the real verdict the same message is dispatched, and its key is stamped with the given
  // time, 1000.
  handle_extension_message(state, sender.id, message, prepared, 1000);
  EXPECT_EQ(names(target.take()), std::vector<std::string>{"OPEN_URL"});
  EXPECT_EQ(state.recent_urls.at("https://shop.example/p/1"), 1000u);
}

TEST_F(ExtensionProtocol, DuplicateFilterWindowAndKeys) {
  struct Announcement {
    std::uint64_t at;
    const char* url;
    bool passes;
  };
  struct Case {
    const char* name;
    std::vector<Announcement> announcements;
  };
  // t0 is the base clock value; each announcement's at is an offset added to it.
  const std::uint64_t t0 = 1'000'000'000;
  // A repeat within 25 000 ms of the stored stamp is dropped: 24 999 fails and 25 000 passes. A
  // dropped repeat does not refresh the stamp, so 26 000 passes after a refused 20 000. Case,
  // surrounding blanks (including a no-break space), query and fragment do not change the key, but
  // the path does. A stamp later than now counts as old, so the send at 0 passes.
  const std::vector<Case> cases = {
      {"24 999 ms later", {{0, "https://a.example/p", true}, {24'999, "https://a.example/p", false}}},
      {"25 000 ms later", {{0, "https://a.example/p", true}, {25'000, "https://a.example/p", true}}},
      {"ignored duplicate keeps its stamp",
       {{0, "https://a.example/p", true}, {20'000, "https://a.example/p", false}, {26'000, "https://a.example/p", true}}},
      {"case, blanks, query and fragment",
       {{0, "https://a.example/p", true},
        {1, "HTTPS://A.EXAMPLE/P", false},
        {2, " https://a.example/p\u00a0", false},
        {3, "https://a.example/p?color=red", false},
        {4, "https://a.example/p#reviews", false},
        {5, "https://a.example/q", true}}},
      {"a stamp from the future is old", {{5'000, "https://a.example/p", true}, {0, "https://a.example/p", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stamps are cleared so each case starts fresh; recent_drops keeps growing, which is why each
    // pass is judged by size before and after.
    state.recent_urls.clear();
    auto ext = extension();
    hello(ext, "profile-dup");
    for (const Announcement& a : c.announcements) {
      const std::size_t before = state.recent_drops.size();
      // A pass is measured by whether a new drop record appeared.
      handle_extension_message(state, ext.id, {{"action", "BROADCAST_DROP"}, {"url", a.url}}, t0 + a.at);
      EXPECT_EQ(state.recent_drops.size() > before, a.passes) << a.url << " at " << a.at;
    }
  }
}

TEST_F(ExtensionProtocol, PurgeForgetsLinksOlderThanFiftySeconds) {
  const std::uint64_t now = 1'000'000'000;
  auto ext = extension();
  // A stamp exactly 50 000 ms old is kept and one 50 001 ms old is purged; the purge runs while
  // the next announcement is handled.
  state.recent_urls = {{"https://kept.example/p", now - 50'000}, {"https://gone.example/p", now - 50'001}};
  handle_extension_message(state, ext.id, {{"action", "BROADCAST_DROP"}, {"url", "https://new.example/p"}}, now);
  EXPECT_EQ(state.recent_urls.count("https://kept.example/p"), 1u);
  EXPECT_EQ(state.recent_urls.count("https://gone.example/p"), 0u);
  EXPECT_EQ(state.recent_urls.at("https://new.example/p"), now);
}

TEST_F(ExtensionProtocol, AverageResponseTime) {
  struct Case {
    std::uint64_t old_avg, latency, stored;
  };
  // An old average of 0 means none yet, so the latency is taken as is. The other values fit four
  // parts old to one part new, rounded: 120·0.8 + 45·0.2 = 105, 101 and 100 stay 101, 10 and 13
  // give 11. The maximum values must not wrap.
  for (const Case& c : {Case{0, 120, 120}, Case{120, 45, 105}, Case{101, 100, 101}, Case{10, 13, 11},
                        Case{0, 0, 0}, Case{UINT64_MAX, UINT64_MAX, UINT64_MAX}}) {
    SCOPED_TRACE(std::to_string(c.old_avg) + "," + std::to_string(c.latency));
    EXPECT_EQ(updated_avg_ms(c.old_avg, c.latency), c.stored);
  }
}

// A drop from `sender` to `target`, both bound, at a known time.
struct AckSetup {
  // Sockets for the sender, the target and a UI window, plus the drop's id and send time.
  testing::FakeSocket sender, target, ui;
  std::string drop_id;
  std::uint64_t at;
};

class DropAck : public ExtensionProtocol {
 protected:
  AckSetup setup() {
    // The window is created first so it sees the whole setup, and the take() calls at the end
    // clear everything it saw.
    AckSetup s{extension(), extension(), window(), "", 0};
    hello(s.sender, "profile-sender");
    hello(s.target, "profile-target");
    send(s.sender, {{"action", "BROADCAST_DROP"}, {"url", "https://shop.example/p/1"}});
    // Id and at are read from the record so acks can produce exact latencies.
    s.drop_id = state.recent_drops.front().to_json()["id"];
    s.at = state.recent_drops.front().to_json()["at"];
    s.sender.take(), s.target.take(), s.ui.take();
    return s;
  }
  // Sends DROP_ACK with an explicit clock value; result is left out when it is null.
  void ack(const testing::FakeSocket& from, const json& drop_id, std::uint64_t now, json result = json()) {
    json message = {{"action", "DROP_ACK"}, {"dropId", drop_id}};
    if (!result.is_null()) message["result"] = result;
    handle_extension_message(state, from.id, message, now);
  }
};

TEST_F(DropAck, AcceptedAcknowledgementRecordsLatencyAverageAndTellsTheWindow) {
  AckSetup s = setup();
  // An ack at at+120 stores latency 120 for the target and sets its average from none to 120. The
  // window gets an ack event, then a profile update.
  ack(s.target, s.drop_id, s.at + 120, {{"opened", true}});
  EXPECT_EQ(state.recent_drops.front().to_json()["acks"], json({{"profile-target", 120}}));
  EXPECT_EQ(profile("profile-target").avg_ms, 120u);
  auto events = s.ui.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"type", "ack"}, {"dropId", s.drop_id}, {"profileId", "profile-target"},
                             {"ms", 120}, {"result", {{"opened", true}}}}));
  EXPECT_EQ(events[1]["profile"]["avgMs"], 120);

  // The same acknowledgement again changes nothing.
  ack(s.target, s.drop_id, s.at + 500);
  EXPECT_TRUE(s.ui.take().empty());
  EXPECT_EQ(profile("profile-target").avg_ms, 120u);
}

TEST_F(DropAck, RecordTextInTheSnapshotKeepsKeysInByteOrderWithAcksSortedByProfile) {
  AckSetup s = setup();
  auto late = extension();
  hello(late, "profile-b-late");
  auto first = extension();
  hello(first, "profile-a-first");
  // Profiles bound later become targets of this second drop in binding order; the URL holds quotes
  // to check escaping.
  send(s.sender, {{"action", "BROADCAST_DROP"}, {"url", "https://shop.example/p/\"2\""}});
  const std::string drop_id = state.recent_drops.front().id;
  const std::uint64_t at = state.recent_drops.front().at;
  // Acks arrive in a different order from the one their ids sort into.
  ack(late, drop_id, at + 30);
  ack(first, drop_id, at + 7);
  ack(s.target, drop_id, at + 12);

  auto ui = window();
  // A window opened afterwards asks for a snapshot, and its drop events carry replay true.
  act(ui, {{"action", "snapshot"}});
  const std::string expected = R"({"drop":{"acks":{"profile-a-first":7,"profile-b-late":30,"profile-target":12},"at":)" +
                               std::to_string(at) + R"(,"id":")" + drop_id +
                               R"(","missed":[],"source":{"kind":"profile","profileId":"profile-sender"},)"
                               R"("targets":["profile-target","profile-b-late","profile-a-first"],)"
                               R"("url":"https://shop.example/p/\"2\""},"replay":true,"type":"drop"})";
  // Keys are in byte order at every level, acks are sorted by profile id, and targets keep send
  // order.
  EXPECT_EQ(to_compact_text(ui.take().back()), expected);
}

TEST_F(DropAck, LatencyZeroKeepsNoAverageSoTheNextOneSetsIt) {
  AckSetup s = setup();
  // An ack stamped before the send gives latency 0 rather than a wrapped difference, and a missing
  // result is reported as null.
  ack(s.target, s.drop_id, s.at - 5);  // the wall clock went back
  EXPECT_EQ(state.recent_drops.front().to_json()["acks"]["profile-target"], 0);
  EXPECT_EQ(s.ui.take().at(0)["result"], nullptr);
  // An average of 0 counts as none, so the later latency of 80 sets it directly.
  EXPECT_EQ(profile("profile-target").avg_ms, 0u);

  send(s.sender, {{"action", "BROADCAST_DROP"}, {"url", "https://shop.example/p/2"}});
  const std::string second = state.recent_drops.front().to_json()["id"];
  ack(s.target, second, state.recent_drops.front().to_json()["at"].get<std::uint64_t>() + 80);
  EXPECT_EQ(profile("profile-target").avg_ms, 80u);
}

TEST_F(DropAck, IgnoredAcknowledgements) {
  AckSetup s = setup();
  auto unbound = extension();
  // Each of these is ignored: a non-string dropId, an unknown id, an ack from a profile that was
  // not a target, one from an unbound socket, and one with no dropId.
  ack(s.target, 17, s.at + 1);                      // a number as dropId
  ack(s.target, "1700000000000-99", s.at + 1);      // unknown drop
  ack(s.sender, s.drop_id, s.at + 1);               // not a target
  ack(unbound, s.drop_id, s.at + 1);                // no profile bound
  handle_extension_message(state, s.target.id, {{"action", "DROP_ACK"}}, s.at + 1);
  EXPECT_TRUE(s.ui.take().empty());
  EXPECT_EQ(state.recent_drops.front().to_json()["acks"], json::object());
  EXPECT_EQ(profile("profile-target").avg_ms, 0u);

  // Once 40 newer drops have come, the first is no longer acknowledged.
  for (int i = 0; i < 40; ++i) dispatch_drop(state, DropKind::monitor, "https://shop.example/m/" + std::to_string(i), std::nullopt);
  s.ui.take();
  ack(s.target, s.drop_id, s.at + 1);
  EXPECT_TRUE(s.ui.take().empty());
  EXPECT_EQ(profile("profile-target").avg_ms, 0u);
}

TEST_F(ExtensionProtocol, SetNameRenamesTheConnectionsOwnProfile) {
  auto ext = extension();
  send(ext, {{"action", "SET_NAME"}, {"name", "Sin perfil"}});  // unbound: ignored
  EXPECT_TRUE(state.profiles.empty());
  hello(ext, "profile-named");
  ext.take();
  // Names that are blank after trimming, non-strings and a missing name are all ignored, so the
  // default name stays.
  for (const json& blank : {json("   "), json(5), json()}) {
    json message = {{"action", "SET_NAME"}};
    if (!blank.is_null()) message["name"] = blank;
    send(ext, message);
  }
  EXPECT_TRUE(ext.take().empty());
  EXPECT_EQ(profile("profile-named").name, "Perfil 1");
  // The name is trimmed, echoed back as NAME, and written to the profiles file.
  send(ext, {{"action", "SET_NAME"}, {"name", " Oficina "}});
  EXPECT_EQ(ext.take(), std::vector<json>{json({{"action", "NAME"}, {"name", "Oficina"}})});
  EXPECT_EQ(saved_file().at(0)["name"], "Oficina");
}

TEST_F(ExtensionProtocol, ClosingALegacyConnectionRemovesItsProfileWithoutSaving) {
  auto ext = extension();
  auto other = extension();
  auto ui = window();
  legacy_grace_expired(state, ext.id);
  other.take(), ui.take();
  // Closing the legacy socket removes its profile and its binding. The window gets profile-remove,
  // the other socket gets PEERS with 0, and no file is written.
  close_extension_connection(state, ext.id);
  EXPECT_TRUE(state.profiles.empty());
  EXPECT_TRUE(state.connection_by_profile.empty());
  EXPECT_EQ(state.connections.count(ext.id), 0u);
  EXPECT_EQ(ui.take(), std::vector<json>{json({{"type", "profile-remove"}, {"id", "legacy-1700000000000-1"}})});
  EXPECT_EQ(other.take(), std::vector<json>{peers(0)});
  EXPECT_FALSE(file_exists());
}

TEST_F(ExtensionProtocol, ClosingASavedProfilesConnectionKeepsItListedAndSaved) {
  auto ext = extension();
  auto other = extension();
  auto ui = window();
  hello(ext, "profile-saved");
  // since is set to 1 so the fresh stamp written on close can be seen to be larger.
  state.profiles[0].since = 1;
  other.take(), ui.take();
  // The file is deleted so its reappearance proves the close saved it.
  std::filesystem::remove(state.profiles_path);

  // A saved profile stays listed, marked disconnected with a new since, and the file is rewritten.
  close_extension_connection(state, ext.id);
  const Profile& p = profile("profile-saved");
  EXPECT_FALSE(p.connected);
  EXPECT_GT(p.since, 1u);
  EXPECT_TRUE(state.connection_by_profile.empty());
  auto events = ui.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["profile"]["connected"], false);
  EXPECT_EQ(other.take(), std::vector<json>{peers(0)});
  json file = saved_file();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["id"], "profile-saved");
  EXPECT_EQ(file[0]["since"], p.since);

  // An unbound connection's end changes nothing but its record.
  auto silent = extension();
  // Closing an unbound socket sends no PEERS and no window event.
  close_extension_connection(state, silent.id);
  EXPECT_TRUE(other.take().empty());
  EXPECT_TRUE(ui.take().empty());
}

// The exit's one step against the closes one by one, on every kind of connection: saved
// profiles bound by HELLO (one of them the Larkbell profile), a legacy one, an unbound one, one
// replaced by a newer socket, one bound a second time, beside saved profiles with no socket.
TEST_F(ExtensionProtocol, ClosingAllConnectionsAtOnceLeavesWhatClosingThemOneByOneLeaves) {
  // Holds what must match between closing one by one and closing all at once.
  struct Outcome {
    std::vector<Profile> profiles;
    json file;
    LarkbellStatus larkbell = LarkbellStatus::disabled;
  };
  std::vector<FakeSocket> sockets;
  // Builds the same mixed state each time: two saved entries sharing one id, a profile marked by a
  // heartbeat, a legacy HELLO, a profile whose first socket was replaced and closed, a socket
  // bound after its grace ran out, a window and a never-bound socket.
  auto build = [&] {
    reset();
    sockets.clear();
    add_saved_profile("profile-offline", "Casa");
    add_saved_profile("profile-twice", "Uno");
    add_saved_profile("profile-twice", "Dos");
    for (int i = 0; i < 5; ++i) sockets.push_back(extension());
    sockets.push_back(window());
    hello(sockets[0], "profile-twice");
    hello(sockets[1], "profile-larkbell");
    send(sockets[1], {{"action", "LARKBELL_HEARTBEAT"}});
    send(sockets[2], {{"action", "HELLO"}});  // legacy
    auto replaced = extension();
    hello(replaced, "profile-replaced");
    hello(sockets[3], "profile-replaced");
    close_extension_connection(state, replaced.id);
    legacy_grace_expired(state, sockets[4].id);
    hello(sockets[4], "profile-late");
    sockets.push_back(extension());  // never bound
    for (const FakeSocket& socket : sockets) socket.take();
  };
  // Captures profiles in order, the saved file, and the status of the heartbeat-marked profile.
  auto outcome = [&] { return Outcome{state.profiles.items(), saved_file(), state.larkbell_status}; };

  build();
  // Each id is closed both as an extension and as a UI client, since the list includes the window.
  for (const FakeSocket& socket : sockets) {
    close_extension_connection(state, socket.id);
    close_ui_client(state, socket.id);
  }
  const Outcome one_by_one = outcome();

  build();
  // before and after bound the since stamps written by the all-at-once close.
  const std::uint64_t before = now_ms();
  close_all_connections(state);
  const std::uint64_t after = now_ms();
  const Outcome at_once = outcome();

  for (const FakeSocket& socket : sockets) EXPECT_EQ(socket.take(), std::vector<json>{}) << socket.id;
  EXPECT_TRUE(state.connections.empty());
  EXPECT_TRUE(state.ui_clients.empty());
  EXPECT_TRUE(state.connection_by_profile.empty());
  EXPECT_EQ(at_once.larkbell, LarkbellStatus::disconnected);
  EXPECT_EQ(at_once.larkbell, one_by_one.larkbell);
  EXPECT_EQ(state.larkbell_profile_id, std::nullopt);
  // `since` aside, the same profiles in the same order, in memory and in the file.
  ASSERT_EQ(at_once.profiles.size(), one_by_one.profiles.size());
  ASSERT_EQ(at_once.file.size(), one_by_one.file.size());
  EXPECT_EQ(at_once.profiles.size(), 6u);
  for (std::size_t i = 0; i < at_once.profiles.size(); ++i) {
    Profile expected = one_by_one.profiles[i];
    Profile got = at_once.profiles[i];
    SCOPED_TRACE(got.id);
    EXPECT_FALSE(got.connected);
    // The offline profile and the second 'profile-twice' entry never had a socket, so their since
    // stays 0; the others were stamped inside the window.
    if (got.id == "profile-offline" || (got.id == "profile-twice" && got.name == "Dos")) {
      EXPECT_EQ(got.since, 0u) << "no socket of its own";
    } else {
      EXPECT_GE(got.since, before);
      EXPECT_LE(got.since, after);
    }
    // since is zeroed in both copies so only the remaining fields are compared.
    expected.since = got.since = 0;
    EXPECT_EQ(std::tie(got.id, got.name, got.version, got.legacy, got.connected, got.received, got.avg_ms),
              std::tie(expected.id, expected.name, expected.version, expected.legacy, expected.connected,
                       expected.received, expected.avg_ms));
    EXPECT_EQ(at_once.file[i]["since"], at_once.profiles[i].since);
    json file_entry = at_once.file[i];
    json expected_entry = one_by_one.file[i];
    file_entry.erase("since");
    expected_entry.erase("since");
    EXPECT_EQ(file_entry, expected_entry);
  }

  // Where no close would save (only legacy and unbound connections), nothing is written.
  reset();
  auto legacy = extension();
  extension();
  legacy_grace_expired(state, legacy.id);
  close_all_connections(state);
  // The legacy profile is removed, which leaves an empty list.
  EXPECT_TRUE(state.profiles.empty());
  EXPECT_FALSE(file_exists());
}

}  // namespace
}  // namespace kelmo
