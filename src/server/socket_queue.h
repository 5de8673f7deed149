// The outgoing queue of one WebSocket. Relay operations queue frames under the hub lock and
// never wait; the socket's writer coroutine drains the queue outside the lock. A test reads
// the queue directly with `drain()`, so no socket is needed to see what was sent.
// A queue also bounds what its client may leave unsent (`QueueLimits`): past a limit it takes
// no more frames and asks for its socket's close, and a socket that makes no progress for a
// while (its queue long, or a write that does not complete) is closed by time. Past a lower
// threshold its connection reads no further message until the writes catch up, so a client
// cannot make the relay queue for it faster than it reads.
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
// Unsent bytes past which a socket whose writes have stopped making progress for
// QUEUE_SOFT_HOLD is closed: about a thousand drops' worth of window events.
inline constexpr std::size_t QUEUE_SOFT_LIMIT_BYTES = std::size_t{16} << 20;
inline constexpr std::chrono::milliseconds QUEUE_SOFT_HOLD{10'000};
// Unsent bytes past which a connection reads no further message from its client until its
// writes catch up: what a client's own requests (pings, snapshots) may queue for it.
inline constexpr std::size_t QUEUE_READ_PAUSE_BYTES = std::size_t{1} << 20;
// What a queued frame costs beside its text's own buffer: its slot in the queue's deque (24
// bytes) and the block of `make_shared<const std::string>` (control block and string object,
// 64 bytes from malloc, where a short text sits in place). Measured with glibc's mallinfo2
// on x86-64: a queue of 15-byte texts grows by 88 bytes a frame.
inline constexpr std::size_t FRAME_OVERHEAD_BYTES = 88;

// What one socket may hold unsent before the relay gives up on its client, as servers that fan
// out to many clients bound their output buffers. Unsent bytes are what the frames queued and
// the one in flight cost in memory (`frame_cost`); a frame shared by many queues counts in
// full in each. Tests shorten the limits; the defaults are the real ones.
struct QueueLimits {
  std::size_t hard_bytes = QUEUE_HARD_LIMIT_BYTES;
  std::size_t soft_bytes = QUEUE_SOFT_LIMIT_BYTES;
  // How long a socket past the soft limit, with its reads paused, or with a write that has
  // not completed may go without progress (a completed write, or more of a long frame
  // acknowledged by the client's TCP): counted from the push that found it there, the pause,
  // the writer's look that found the write still going on, or its last progress, so a queue
  // that was idle and then gets a burst has not stalled, and a client that reads a long frame
  // the whole time has not either.
  std::chrono::milliseconds soft_hold = QUEUE_SOFT_HOLD;
  // Past this the connection takes no further message from its client (`pause_reader`);
  // unlike the hard limit, it makes no allowance for a snapshot.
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
  // that goes past a limit is dropped too, and calls the closer.
  void push(OutgoingFrame frame);
  // Queues the frames of one snapshot in order. The hard limit grows by their total from
  // then on, so a window always gets its whole picture, however large.
  void push_snapshot(std::vector<OutgoingFrame> frames);

  // Writer side: takes the next frame, or none when the queue is empty.
  std::optional<OutgoingFrame> pop();

  // Takes everything queued so far, as a writer would send it (tests read queues this way).
  std::vector<OutgoingFrame> drain();

  // Writer side: the write of a popped frame has ended, so it is no longer unsent, and a
  // completed write shows that the client reads. True when the queue is short enough again
  // for a paused reader to go on.
  bool wrote(const OutgoingFrame& frame);
  // Writer side: the write of a popped frame is still going on when the writer looks, however
  // little is queued. A stall is timed from now until that write ends, as past the soft
  // limit: a client may stop reading in the middle of a frame and send nothing more.
  void write_pending();
  // Writer side: the client's TCP has acknowledged more of the frame in flight. That is
  // progress, so a stall being timed starts over; the frame stays counted until `wrote`, so
  // the queue is no shorter and a paused reader is not woken.
  void moved();

  // Called by the writer when it ends: later pushes are dropped, what is left is discarded.
  void close();
  bool closed() const;

  // Reader side, before each message: true while the queue holds more than the read-pause
  // threshold. The reader then waits for the writer's wake-up and asks again; while it is
  // paused, the hold runs as past the soft limit. False once the queue is closed or over its
  // limits, so that the reader reads again and finds the socket closed.
  bool pause_reader();

  // Writer side, on the socket's strand: how much of the hold is left for a socket past the
  // soft limit, with its reader paused or with a write pending; none when none of these holds
  // (or the queue is closed or over its limits already). Zero when the hold has ended: the
  // queue is then over its limits and takes nothing more, and the caller closes the socket.
  std::optional<std::chrono::steady_clock::duration> stall_left();
  std::chrono::milliseconds soft_hold() const;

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
  // Called outside the queue's lock by the push that starts timing a stall (the first past
  // the soft limit), so that the socket is closed when the hold ends even if nothing more is
  // pushed. Under the hub lock, so it must only hand the watch to the socket's strand (which
  // then asks `stall_left`). With a watcher, only it ends a stall: it looks at the client's
  // progress, which a push cannot. Set it once, before the queue is shared.
  void set_stall_watcher(std::function<void()> watcher);

 private:
  void enqueue(std::span<OutgoingFrame> frames, bool snapshot);
  bool admit(std::size_t bytes, bool& watch);
  bool stalled(std::size_t unsent, bool& watch);
  bool watched() const;
  void progressed();

  mutable std::mutex mutex_;
  std::deque<OutgoingFrame> frames_;
  bool closed_ = false;
  bool writer_idle_ = true;
  std::function<void()> waker_;
  std::function<void()> closer_;
  std::function<void()> stall_watcher_;

  QueueLimits limits_;
  std::size_t unsent_ = 0;
  std::size_t snapshot_bytes_ = 0;  // the last snapshot's, which the hard limit allows for
  bool over_limit_ = false;
  bool reader_paused_ = false;
  bool write_pending_ = false;  // until the write that `write_pending` found ends
  // A stall is being timed (past the soft limit, the reader paused, or a write pending) since
  // `stall_since_`: its start or its last progress.
  bool stall_timed_ = false;
  std::chrono::steady_clock::time_point stall_since_;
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
