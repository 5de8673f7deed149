// The outgoing queue of a socket, without a socket: order, the writer's wake-up, the hard
// limit and a snapshot's allowance, the soft limit's call to the watch, the reader's pause,
// and what the queue counts for its frames in memory.
#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/hub.h"
#include "server/socket_queue.h"
#include "support/state_fixture.h"

namespace kelmo {
namespace {

using testing::take_frames;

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
  explicit LimitedQueue(SocketLimits limits) {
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
  const SocketLimits limits{.hard_bytes = cost(40) + cost(60), .soft_bytes = SIZE_MAX};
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

// Past the soft limit the queue asks its connection's watch to look, once for each stay
// there: a write or a drain that brings it back under lets the next push past it ask again.
// Whether the client still makes progress is the watch's business, so the queue itself never
// gives up past the soft limit.
TEST(SocketQueue, PastItsSoftLimitAsksForALookOnceForEachStay) {
  LimitedQueue q({.soft_bytes = cost(100) + cost(100)});
  int looks = 0;
  q.queue->set_watcher([&] { ++looks; });
  q.sender.send_text(std::string(100, 'a'));
  q.sender.send_text(std::string(100, 'b'));  // at the limit, not past it
  EXPECT_EQ(looks, 0);
  q.sender.send_text(std::string(100, 'c'));
  q.sender.send_text(std::string(100, 'd'));
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(q.queue->past_soft_limit());
  for (int i = 0; i < 2; ++i) {
    const std::optional<OutgoingFrame> written = q.queue->pop();
    ASSERT_TRUE(written);
    q.queue->wrote(*written);
  }
  EXPECT_FALSE(q.queue->past_soft_limit());
  q.sender.send_text(std::string(100, 'e'));
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(take_frames(q.sender).size(), 3u);
  q.sender.send_text(std::string(100, 'f'));
  q.sender.send_text(std::string(100, 'g'));
  q.sender.send_text(std::string(100, 'h'));
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(q.queue->over_limit());
  EXPECT_EQ(q.closes, 0);
}

// Past the read-pause threshold the connection reads no further message, until a write brings
// the queue back to it; a queue given up or closed lets the reader go on and find its end.
TEST(SocketQueue, HoldsTheReaderOnlyPastTheReadPauseWhileItTakesFrames) {
  for (const char* end : {"given up", "closed"}) {
    SCOPED_TRACE(end);
    LimitedQueue q({.read_pause_bytes = cost(10)});
    q.sender.send_text(std::string(10, 'a'));
    EXPECT_FALSE(q.queue->above_read_pause());
    q.sender.send_text(std::string(10, 'b'));
    EXPECT_TRUE(q.queue->above_read_pause());
    const std::optional<OutgoingFrame> written = q.queue->pop();
    ASSERT_TRUE(written);
    EXPECT_TRUE(q.queue->wrote(*written));
    EXPECT_FALSE(q.queue->above_read_pause());
    q.sender.send_text(std::string(10, 'c'));
    EXPECT_TRUE(q.queue->above_read_pause());
    if (std::string_view(end) == "closed")
      q.queue->close();
    else
      q.queue->give_up();
    EXPECT_FALSE(q.queue->above_read_pause());
    q.sender.send_text("d");
    EXPECT_EQ(take_frames(q.sender).size(), std::string_view(end) == "closed" ? 0u : 2u);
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
