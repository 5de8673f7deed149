// The outgoing queue of one WebSocket: a locked list of whole frames with what they cost in
// memory. Relay operations queue frames under the hub lock and never wait; the socket's writer
// drains the queue outside the lock. A test reads the queue directly with `drain()`, so no
// socket is needed to see what was sent.
// The queue also bounds what its client may leave unsent (`SocketLimits`): past the hard limit
// it takes no more frames and asks for its socket's end. Whether a client that is behind still
// makes progress is the connection's progress watch's business (progress_watch.h); the queue
// only tells it when it has gone past its soft limit, and answers how much it holds.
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

// Unsent bytes past which a socket is ended at once, on top of its last snapshot: room for a
// few of the largest frames (a drop's link may fill an extension's 64 MiB message), so only a
// client that has stopped reading gets there.
inline constexpr std::size_t QUEUE_HARD_LIMIT_BYTES = std::size_t{256} << 20;
// Unsent bytes past which a socket must show progress within the hold: about a thousand
// drops' worth of window events.
inline constexpr std::size_t QUEUE_SOFT_LIMIT_BYTES = std::size_t{16} << 20;
// How long a connection that has something on its way may go without progress.
inline constexpr std::chrono::milliseconds PROGRESS_HOLD{10'000};
// Unsent bytes past which a connection reads no further message from its client until its
// writes catch up: what a client's own requests (pings, snapshots) may queue for it.
inline constexpr std::size_t QUEUE_READ_PAUSE_BYTES = std::size_t{1} << 20;
// What a queued frame costs beside its text's own buffer: its slot in the queue's deque (24
// bytes) and the block of `make_shared<const std::string>` (control block and string object,
// 64 bytes from malloc, where a short text sits in place). Measured with glibc's mallinfo2
// on x86-64: a queue of 15-byte texts grows by 88 bytes a frame.
inline constexpr std::size_t FRAME_OVERHEAD_BYTES = 88;

// What one socket may hold unsent before the relay gives up on its client, as servers that fan
// out to many clients bound their output buffers, and how long it may go without progress.
// Unsent bytes are what the frames queued and the one in flight cost in memory
// (`frame_cost`); a frame shared by many queues counts in full in each. Tests shorten the
// limits; the defaults are the real ones.
struct SocketLimits {
  std::size_t hard_bytes = QUEUE_HARD_LIMIT_BYTES;
  std::size_t soft_bytes = QUEUE_SOFT_LIMIT_BYTES;
  // The progress watch's hold, at every stage of the connection.
  std::chrono::milliseconds hold = PROGRESS_HOLD;
  // Past this the connection takes no further message from its client; unlike the hard
  // limit, it makes no allowance for a snapshot.
  std::size_t read_pause_bytes = QUEUE_READ_PAUSE_BYTES;
};

// One whole WebSocket message: a text frame with one compact JSON object, or a close frame
// without code or reason.
struct OutgoingFrame {
  bool close = false;
  std::shared_ptr<const std::string> text;  // null for a close frame

  bool is_close() const { return close; }
  const std::string& payload() const;
};

// The bytes a queue counts for a frame while it is unsent: the fixed cost and, for a text too
// long to sit in place, its buffer as malloc hands it out, by the text's capacity (a text
// made by `dump` has spare room), not its size.
std::size_t frame_cost(const OutgoingFrame& frame);

class SocketQueue {
 public:
  // Queues a frame; dropped silently once the queue is closed or over its limits. The push
  // that goes past the hard limit is dropped too, and calls the closer.
  void push(OutgoingFrame frame);
  // Queues the frames of one snapshot in order. The hard limit grows by their total from
  // then on, so a window always gets its whole picture, however large.
  void push_snapshot(std::vector<OutgoingFrame> frames);

  // Writer side: takes the next frame, or none when the queue is empty.
  std::optional<OutgoingFrame> pop();

  // Takes everything queued so far, as a writer would send it (tests read queues this way).
  std::vector<OutgoingFrame> drain();

  // Writer side: the write of a popped frame has ended, so it is no longer unsent. True when
  // the queue is short enough again for a paused reader to go on.
  bool wrote(const OutgoingFrame& frame);

  // Called by the writer when it ends: later pushes are dropped, what is left is discarded.
  void close();
  bool closed() const;
  // The connection is being ended: the queue takes nothing more, as past its hard limit.
  void give_up();
  // True once a push went past the hard limit, or the queue was given up.
  bool over_limit() const;

  // True while the queue holds more than the read-pause threshold and still takes frames.
  bool above_read_pause() const;
  // True while the queue holds more than its soft limit.
  bool past_soft_limit() const;

  std::size_t unsent_bytes() const;
  void set_limits(const SocketLimits& limits);
  SocketLimits limits() const;

  // The writer's wake-up, called outside the queue's own lock by the push that finds the
  // writer idle (its last `pop` or `drain` came back empty), so a busy writer costs no
  // wake-up. It must hand the wake-up to the socket's strand; it may be called from any
  // thread. Set it once, before the queue is shared: pushes read it without the lock.
  void set_waker(std::function<void()> waker);
  // The socket's end, called once, outside the queue's lock, by the push that goes past the
  // hard limit; under the hub lock, so it must only hand the end to the socket's strand. Set
  // it once, before the queue is shared.
  void set_closer(std::function<void()> closer);
  // Called outside the queue's lock by the push that takes the queue past its soft limit,
  // once until a write or a drain brings it back under; under the hub lock, so it must only
  // hand the look to the socket's strand. Set it once, before the queue is shared.
  void set_watcher(std::function<void()> watcher);

 private:
  void enqueue(std::span<OutgoingFrame> frames, bool snapshot);
  void went_down();

  mutable std::mutex mutex_;
  std::deque<OutgoingFrame> frames_;
  bool closed_ = false;
  bool writer_idle_ = true;
  std::function<void()> waker_;
  std::function<void()> closer_;
  std::function<void()> watcher_;

  SocketLimits limits_;
  std::size_t unsent_ = 0;
  std::size_t snapshot_bytes_ = 0;  // the last snapshot's, which the hard limit allows for
  bool over_limit_ = false;
  bool past_soft_ = false;  // the watcher was called for this stay past the soft limit
};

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
