// The outgoing queue of one WebSocket. Relay operations queue frames under the hub lock and
// never wait; the socket's writer coroutine drains the queue outside the lock. A test reads
// the queue directly with `drain()`, so no socket is needed to see what was sent.
// Thread safety: every member may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmo {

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
  // Queues a frame; dropped silently once the queue is closed.
  void push(OutgoingFrame frame);

  // Writer side: takes the next frame, or none when the queue is empty.
  std::optional<OutgoingFrame> pop();

  // Takes everything queued so far (tests, and the writer's stop).
  std::vector<OutgoingFrame> drain();

  // Called by the writer when it ends: later pushes are dropped, what is left is discarded.
  void close();
  bool closed() const;

  // The writer's wake-up, called outside the queue's own lock by the push that finds the
  // writer idle (its last `pop` or `drain` came back empty), so a busy writer costs no
  // wake-up. It must hand the wake-up to the socket's strand; it may be called from any
  // thread. Set it once, before the queue is shared: pushes read it without the lock.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  std::deque<OutgoingFrame> frames_;
  bool closed_ = false;
  bool writer_idle_ = true;
  std::function<void()> waker_;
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

  const std::shared_ptr<SocketQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<SocketQueue> queue_;
};

}  // namespace kelmo
