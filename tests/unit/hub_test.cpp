#include <gtest/gtest.h>

#include <malloc.h>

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
  EXPECT_EQ(to_compact_text(profile_to_json(p)),
            R"({"avgMs":0,"connected":false,"id":"abcdefgh","legacy":false,"name":"Perfil 1",)"
            R"("received":0,"since":0,"version":""})");
}

TEST(Hub, FindProfileIsExactAndFindsTheFirst) {
  std::vector<Profile> profiles;
  EXPECT_EQ(find_profile(profiles, "a"), nullptr);
  profiles = {testing::make_profile("Same"), testing::make_profile("same"), testing::make_profile("same")};
  EXPECT_EQ(find_profile(profiles, "SAME"), nullptr);
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[1]);
}

TEST(Hub, ProfileListFindsTheFirstOfAnIdThroughPushesAndRemovals) {
  ProfileList profiles = {testing::make_profile("aaaaaaaa"), testing::make_profile("same"),
                          testing::make_profile("same")};
  profiles[2].name = "second";
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[1]);
  EXPECT_EQ(find_profile(profiles, "SAME"), nullptr);

  profiles.push_back(testing::make_profile("same"));  // a later duplicate changes nothing
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[1]);
  bool first_removed = false;
  profiles.erase_if([&](const Profile& p) { return p.id == "aaaaaaaa" || (p.id == "same" && !std::exchange(first_removed, true)); });
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(find_profile(profiles, "same"), &profiles[0]);
  EXPECT_EQ(profiles[0].name, "second");
  EXPECT_EQ(find_profile(profiles, "aaaaaaaa"), nullptr);
  profiles.push_back(testing::make_profile("aaaaaaaa"));
  EXPECT_EQ(find_profile(profiles, "aaaaaaaa"), &profiles[2]);
}

TEST(Hub, DropRecordKeepsOneAcknowledgementPerProfileIdEvenForRepeatedTargets) {
  DropRecord record;
  record.targets = {"profile-b", "profile-a", "profile-b"};  // the file held profile-b twice
  record.index_targets();
  EXPECT_TRUE(record.record_ack("profile-b", 40));
  EXPECT_FALSE(record.record_ack("profile-b", 50));  // answered already
  EXPECT_FALSE(record.record_ack("profile-c", 10));  // no target
  EXPECT_FALSE(record.record_ack("profile", 10));    // a prefix is another id
  EXPECT_TRUE(record.record_ack("profile-a", 0));
  EXPECT_EQ(record.to_json()["acks"], json({{"profile-a", 0}, {"profile-b", 40}}));
  EXPECT_EQ(record.to_json()["targets"], json({"profile-b", "profile-a", "profile-b"}));
}

TEST(Hub, TheLockKeepsEveryHolderAlone) {
  auto hub = std::make_shared<Hub>(HubState{});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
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
  EXPECT_EQ(to_compact_text(v), "{\"a\":1,\"b\":\"\\\"\\\\\\u0001\\n\\t/é😀\x7f\"}");
}

TEST(Hub, NowIsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  auto wall_ms = [] {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = wall_ms();
  const std::uint64_t now = now_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, wall_ms());
}

// Profiles bound through the real HELLO and the legacy grace, so every state is reachable.
class Fanout : public testing::ProtocolTest {
 protected:
  testing::FakeSocket bound(const std::string& profile_id) {
    testing::FakeSocket socket = extension();
    hello(socket, profile_id);
    return socket;
  }
};

TEST_F(Fanout, PeersCountsConnectedProfilesIncludingLegacyToEverySocket) {
  testing::FakeSocket a = bound("profile-a");
  testing::FakeSocket b = extension();
  legacy_grace_expired(state, b.id);
  testing::FakeSocket c = extension();
  add_saved_profile("saved-but-gone", "Perfil 9");
  testing::FakeSocket ui = window();
  for (const testing::FakeSocket* s : {&a, &b, &c, &ui}) s->take();

  broadcast_peers(state);
  for (const testing::FakeSocket* s : {&a, &b, &c})
    EXPECT_EQ(take_frames(s->sender), std::vector<std::string>{R"({"action":"PEERS","connected":2})"});
  EXPECT_TRUE(ui.take().empty());
}

TEST_F(Fanout, UnknownOrUnboundTargetsSendNothing) {
  add_saved_profile("saved-offline", "Perfil 1");
  testing::FakeSocket ui = window();
  testing::FakeSocket ext = extension();

  publish_profile(state, "nobody");
  send_to_profile(state, "saved-offline", json{{"action", "NAME"}});
  send_to_connection(state, ext.id + 100, json{{"action", "NAME"}});
  EXPECT_TRUE(ui.take().empty());
  EXPECT_TRUE(ext.take().empty());

  publish_profile(state, "saved-offline");
  ASSERT_EQ(ui.take().size(), 1u);
}

TEST_F(Fanout, SendToProfileReachesItsBoundConnection) {
  testing::FakeSocket a = bound("profile-a");
  testing::FakeSocket b = bound("profile-b");
  a.take(), b.take();
  send_to_profile(state, "profile-b", json{{"action", "IDENTIFY"}, {"name", "B"}});
  EXPECT_TRUE(a.take().empty());
  EXPECT_EQ(take_frames(b.sender), std::vector<std::string>{R"({"action":"IDENTIFY","name":"B"})"});
}

TEST(SocketQueue, KeepsOrderAndDropsEverythingOnceClosed) {
  SocketSender sender;
  SocketSender copy = sender;  // copies feed the same queue
  sender.send_text("1");
  copy.send_close();
  sender.send_text("2");
  EXPECT_EQ(take_frames(sender), (std::vector<std::string>{"1", "CLOSE", "2"}));

  int wakes = 0;
  sender.queue()->set_waker([&] { ++wakes; });
  sender.send_text("3");
  EXPECT_EQ(wakes, 1);
  sender.queue()->close();  // the writer has ended
  copy.send_text("4");
  EXPECT_TRUE(sender.queue()->closed());
  EXPECT_TRUE(take_frames(sender).empty());
  EXPECT_EQ(wakes, 1);
}

TEST(SocketQueue, WakesTheWriterOnlyWhenItHasFoundTheQueueEmpty) {
  auto queue = std::make_shared<SocketQueue>();
  int wakes = 0;
  queue->set_waker([&] { ++wakes; });
  SocketSender sender(queue);
  sender.send_text("1");  // a writer that has not looked yet is woken too
  sender.send_text("2");
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(queue->pop());
  sender.send_text("3");  // still busy with its queue
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(queue->pop());
  ASSERT_TRUE(queue->pop());
  EXPECT_FALSE(queue->pop());
  sender.send_text("4");
  sender.send_text("5");
  EXPECT_EQ(wakes, 2);
}

// A queue with shortened limits that counts the closes it asks for.
struct LimitedQueue {
  explicit LimitedQueue(QueueLimits limits) {
    queue->set_limits(limits);
    queue->set_closer([this] { ++closes; });
  }
  std::shared_ptr<SocketQueue> queue = std::make_shared<SocketQueue>();
  SocketSender sender{queue};
  int closes = 0;
};

// What the queue counts for a frame of an `n`-byte text.
std::size_t cost(std::size_t n) {
  return frame_cost(OutgoingFrame{false, std::make_shared<const std::string>(n, 'x')});
}

TEST(SocketQueue, PastItsHardLimitTakesNothingMoreAndAsksOnceForTheClose) {
  const QueueLimits limits{.hard_bytes = cost(40) + cost(60), .soft_bytes = SIZE_MAX};
  LimitedQueue q(limits);
  LimitedQueue other(limits);
  // A shared frame counts in full in each queue that holds it.
  const auto shared = std::make_shared<const std::string>(60, 's');
  q.sender.send_text(shared);
  other.sender.send_text(shared);
  EXPECT_EQ(other.queue->unsent_bytes(), cost(60));
  // Frames stay unsent until their write has ended, so a client that reads never fills up.
  for (int i = 0; i < 10; ++i) {
    q.sender.send_text(std::string(40, 'r'));
    const std::optional<OutgoingFrame> written = q.queue->pop();
    ASSERT_TRUE(written);
    q.queue->wrote(*written);
  }
  EXPECT_EQ(q.queue->unsent_bytes(), cost(40));
  q.sender.send_text(std::string(60, 'a'));  // exactly at the limit
  EXPECT_FALSE(q.queue->over_limit());
  q.sender.send_text("b");
  EXPECT_TRUE(q.queue->over_limit());
  q.sender.send_text("c");
  q.sender.send_close();
  EXPECT_EQ(q.closes, 1);
  EXPECT_EQ(q.queue->unsent_bytes(), limits.hard_bytes);
  EXPECT_EQ(take_frames(q.sender),
            (std::vector<std::string>{std::string(40, 'r'), std::string(60, 'a')}));
  EXPECT_EQ(other.closes, 0);
}

TEST(SocketQueue, ASnapshotGoesWholeAndRaisesTheHardLimitByItsSize) {
  LimitedQueue q({.hard_bytes = 2 * cost(50), .soft_bytes = SIZE_MAX});
  q.sender.send_text(std::string(50, 'a'));
  q.sender.send_snapshot(
      {std::make_shared<const std::string>(200, 'b'), std::make_shared<const std::string>(100, 'c')});
  q.sender.send_text(std::string(50, 'd'));  // the hard limit and the snapshot
  EXPECT_FALSE(q.queue->over_limit());
  q.sender.send_text("e");
  EXPECT_TRUE(q.queue->over_limit());
  EXPECT_EQ(q.closes, 1);
  EXPECT_EQ(take_frames(q.sender),
            (std::vector<std::string>{std::string(50, 'a'), std::string(200, 'b'),
                                      std::string(100, 'c'), std::string(50, 'd')}));
}

// Past the soft limit, the hold counts from the first push that finds the queue there since
// the last completed write: a burst into an idle queue is not a stall. A queue with a stall
// watcher leaves the hold's end to it (it can see the client read; a push cannot).
TEST(SocketQueue, PastItsSoftLimitClosesOnlyAfterTheHoldWithoutACompletedWrite) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    bool write_between;
    bool watcher;
    bool closed;
  };
  for (const Case& c : {Case{"no write for the hold", 0ms, false, false, true},
                        Case{"a write completed meanwhile", 0ms, true, false, false},
                        Case{"within the hold", 3'600'000ms, false, false, false},
                        Case{"no write for the hold, with a watcher", 0ms, false, true, false}}) {
    SCOPED_TRACE(c.name);
    LimitedQueue q({.soft_bytes = 100, .soft_hold = c.hold});
    int watches = 0;
    if (c.watcher) q.queue->set_stall_watcher([&] { ++watches; });
    q.sender.send_text(std::string(150, 'a'));
    EXPECT_FALSE(q.queue->over_limit());
    if (c.write_between) {
      const std::optional<OutgoingFrame> written = q.queue->pop();
      ASSERT_TRUE(written);
      q.queue->wrote(*written);
    }
    q.sender.send_text(std::string(150, 'b'));
    EXPECT_EQ(q.queue->over_limit(), c.closed);
    EXPECT_EQ(q.closes, c.closed ? 1 : 0);
    EXPECT_EQ(watches, c.watcher ? 1 : 0);
  }
}

// A write that its writer finds still going on is a stall however little is queued: it is
// given up when the hold ends without progress, and its completion ends the stall, so a
// socket that goes idle afterwards is never closed for it.
TEST(SocketQueue, AWriteStillPendingIsAStallUntilItCompletes) {
  using namespace std::chrono_literals;
  for (const bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "completed" : "still pending");
    LimitedQueue q({.soft_hold = 0ms});
    q.queue->set_stall_watcher([] {});
    q.sender.send_text("a");
    const std::optional<OutgoingFrame> written = q.queue->pop();
    ASSERT_TRUE(written);
    EXPECT_FALSE(q.queue->stall_left());  // a write alone is no stall
    q.queue->write_pending();
    if (completed) q.queue->wrote(*written);
    const auto left = q.queue->stall_left();
    EXPECT_EQ(left.has_value(), !completed);
    if (left) EXPECT_EQ(*left, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(q.queue->over_limit(), !completed);
    q.sender.send_text("b");
    EXPECT_EQ(take_frames(q.sender).size(), completed ? 1u : 0u);
  }
}

// Bytes malloc has handed out and not yet taken back, mapped blocks included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A queue counts what its frames cost in memory, not only their texts: filled to its limit
// with frames of one kind, its count is within a few percent of what malloc handed out for
// them, and it is back to 0 once the queue is drained or closed.
TEST(SocketQueue, CountsWhatItsFramesCostInMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
#endif
  // Texts that `dump` makes have room to spare: 2 113 536 bytes for this 1.5 MiB drop.
  const auto drop = [](std::size_t link_bytes) {
    const std::string link = "https://kelmo.test/" + std::string(link_bytes, 'l');
    return to_compact_text({{"type", "drop"}, {"drop", {{"url", link}}}});
  };
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"15-byte pong", [] { return to_compact_text({{"type", "pong"}}); }},
      {"1 KiB", [] { return std::string(1024, 'k'); }},
      {"1 MiB", [] { return std::string(1 << 20, 'm'); }},
      {"OPEN_URL made by dump",
       [] { return to_compact_text({{"action", "OPEN_URL"}, {"url", "https://kelmo.test/p/1"}}); }},
      {"drop of 1 KB made by dump", [&] { return drop(1000); }},
      {"drop of 1.5 MiB made by dump", [&] { return drop(1'572'800); }},
  };
  for (const Case& c : cases) {
    for (const bool drain : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (drain ? ", drained" : ", closed"));
      SocketQueue queue;
      queue.set_limits({.hard_bytes = 32 << 20, .soft_bytes = SIZE_MAX});
      const std::size_t before = heap_in_use();
      while (!queue.over_limit())
        queue.push(OutgoingFrame{false, std::make_shared<const std::string>(c.make())});
      const double held = static_cast<double>(heap_in_use() - before);
      EXPECT_NEAR(static_cast<double>(queue.unsent_bytes()), held, held * 0.03);
      if (drain)
        EXPECT_FALSE(queue.drain().empty());
      else
        queue.close();
      EXPECT_EQ(queue.unsent_bytes(), 0u);
    }
  }
}

}  // namespace
}  // namespace kelmo
