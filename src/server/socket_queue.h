// The outgoing queue of one WebSocket. Relay operations queue frames under the hub lock and
// never wait; the socket's writer coroutine drains the queue outside the lock. A test reads
// the queue directly with `drain()`, so no socket is needed to see what was sent.
// A queue also bounds what its client may leave unsent (`QueueLimits`): past a limit it takes
// no more frames and asks for its socket's close.
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmo {

// Unsent bytes past which a socket is closed at once, on top of its last snapshot: room for a
// few of the largest frames (a drop's link may fill an extension's 64 MiB message), so only a
// client that has stopped reading gets there.
inline constexpr std::size_t QUEUE_HARD_LIMIT_BYTES = std::size_t{256} << 20;
// Unsent bytes past which a socket whose writes have stopped completing for
// QUEUE_SOFT_HOLD is closed: about a thousand drops' worth of window events.
inline constexpr std::size_t QUEUE_SOFT_LIMIT_BYTES = std::size_t{16} << 20;
inline constexpr std::chrono::milliseconds QUEUE_SOFT_HOLD{10'000};

// What one socket may hold unsent before the relay gives up on its client, as servers that fan
// out to many clients bound their output buffers. Unsent bytes are those queued and those of
// the write in flight; a frame shared by many queues counts in full in each. Tests shorten
// the limits; the defaults are the real ones.
struct QueueLimits {
  std::size_t hard_bytes = QUEUE_HARD_LIMIT_BYTES;
  std::size_t soft_bytes = QUEUE_SOFT_LIMIT_BYTES;
  // Counted from the first push past the soft limit since the last completed write, so a
  // queue that was idle and then gets a burst has not stalled.
  std::chrono::milliseconds soft_hold = QUEUE_SOFT_HOLD;
};

// One whole WebSocket message: a text frame with one compact JSON object, or a close frame
// without code or reason.
struct OutgoingFrame {
  bool close = false;
  std::shared_ptr<const std::string> text;  // null for a close frame

  bool is_close() const { return close; }
  const std::string& payload() const;
};

class SocketQueue {
 public:
  // Queues a frame; dropped silently once the queue is closed or over its limits. The push
  // that goes past a limit is dropped too, and calls the closer.
  void push(OutgoingFrame frame);
  // Queues the frames of one snapshot in order. The hard limit grows by their total from
  // then on, so a window always gets its whole picture, however large.
  void push_snapshot(std::vector<OutgoingFrame> frames);

  // Writer side: takes the next frame, or none when the queue is empty.
  std::optional<OutgoingFrame> pop();

  // Takes everything queued so far, as a writer would send it (tests read queues this way).
  std::vector<OutgoingFrame> drain();

  // Writer side: the write of a popped frame of `bytes` has ended, so they are no longer
  // unsent, and a completed write shows that the client reads.
  void wrote(std::size_t bytes);

  // Called by the writer when it ends: later pushes are dropped, what is left is discarded.
  void close();
  bool closed() const;

  std::size_t unsent_bytes() const;
  // True once a push went past the limits: the queue takes nothing more.
  bool over_limit() const;
  void set_limits(const QueueLimits& limits);

  // The writer's wake-up, called outside the queue's own lock by the push that finds the
  // writer idle (its last `pop` or `drain` came back empty), so a busy writer costs no
  // wake-up. It must hand the wake-up to the socket's strand; it may be called from any
  // thread. Set it once, before the queue is shared: pushes read it without the lock.
  void set_waker(std::function<void()> waker);
  // The socket's close, called once, outside the queue's lock, by the push that goes past the
  // limits; under the hub lock, so it must only hand the close to the socket's strand. Set it
  // once, before the queue is shared.
  void set_closer(std::function<void()> closer);

 private:
  void enqueue(std::span<OutgoingFrame> frames, bool snapshot);
  bool admit(std::size_t bytes);
  bool stalled(std::size_t unsent);

  mutable std::mutex mutex_;
  std::deque<OutgoingFrame> frames_;
  bool closed_ = false;
  bool writer_idle_ = true;
  std::function<void()> waker_;
  std::function<void()> closer_;

  QueueLimits limits_;
  std::size_t unsent_ = 0;
  std::size_t snapshot_bytes_ = 0;  // the last snapshot's, which the hard limit allows for
  bool over_limit_ = false;
  std::uint64_t writes_ = 0;  // completed writes
  // The stall being timed: since when, and `writes_` then (none timed while it differs).
  std::chrono::steady_clock::time_point stall_since_;
  std::uint64_t stall_writes_ = UINT64_MAX;
};

struct FanOutJob;

// One frame queued for many sockets under the hub lock. While it is open on a thread, the
// writers that this thread's pushes wake are started by a few handlers on other runtime
// threads, which take them one by one as they are queued, and then by this thread itself
// once it lets go of the hub lock (`Hub::Guard` calls `help_fan_out`). A fan-out handed to
// one handler per socket costs the sending thread a post and often a thread wake-up per
// socket; here it costs a few, and every thread writes until all are started. Small
// fan-outs, and queues without a socket writer, wake their writers as ever.
class FanOutScope {
 public:
  // `sockets`: at most how many writers the fan-out may start.
  explicit FanOutScope(std::size_t sockets);
  ~FanOutScope();
  FanOutScope(const FanOutScope&) = delete;
  FanOutScope& operator=(const FanOutScope&) = delete;

 private:
  std::shared_ptr<FanOutJob> job_;
};

// Starts, on this thread, the writers of the last fan-out this thread closed that no other
// thread has started yet. Call with no lock held.
void help_fan_out();

// The sending end of a socket's queue. Copies share one queue; a default-made sender has a
// queue of its own that nobody drains.
class SocketSender {
 public:
  SocketSender();
  explicit SocketSender(std::shared_ptr<SocketQueue> queue);

  void send_text(std::string text) const;
  void send_text(std::shared_ptr<const std::string> text) const;
  void send_close() const;
  // The text frames of one snapshot, in order (see `SocketQueue::push_snapshot`). The texts
  // may be shared with other queues.
  void send_snapshot(std::vector<std::shared_ptr<const std::string>> texts) const;

  const std::shared_ptr<SocketQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<SocketQueue> queue_;
};

}  // namespace kelmo
