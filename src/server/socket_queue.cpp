#include "server/socket_queue.h"

#include <utility>

namespace kelmo {

const std::string& OutgoingFrame::payload() const {
  static const std::string empty;
  return text ? *text : empty;
}

namespace {

// How malloc rounds a block: an 8-byte header, 16-byte steps (glibc on 64-bit systems).
constexpr std::size_t malloc_block(std::size_t bytes) { return (bytes + 8 + 15) & ~std::size_t{15}; }

}  // namespace

std::size_t frame_cost(const OutgoingFrame& frame) {
  const std::size_t capacity = frame.text ? frame.text->capacity() : 0;
  // A short text sits in the string object itself, inside the fixed cost; a longer one has a
  // buffer of its capacity and a terminating zero.
  if (capacity <= std::string().capacity()) return FRAME_OVERHEAD_BYTES;
  return FRAME_OVERHEAD_BYTES + malloc_block(capacity + 1);
}

void SocketQueue::push(OutgoingFrame frame) { enqueue(std::span(&frame, 1), false); }

void SocketQueue::push_snapshot(std::vector<OutgoingFrame> frames) {
  if (!frames.empty()) enqueue(frames, true);
}

void SocketQueue::enqueue(std::span<OutgoingFrame> frames, bool snapshot) {
  std::size_t bytes = 0;
  for (const OutgoingFrame& frame : frames) bytes += frame_cost(frame);
  bool wake = false;
  bool refused = false;
  bool watch = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || over_limit_) return;
    if (snapshot) snapshot_bytes_ = bytes;
    refused = !admit(bytes, watch);
    if (!refused) {
      for (OutgoingFrame& frame : frames) frames_.push_back(std::move(frame));
      wake = std::exchange(writer_idle_, false);
    }
  }
  if (refused) {
    if (closer_) closer_();
    return;
  }
  if (wake && waker_) waker_();
  if (watch && stall_watcher_) stall_watcher_();
}

// Under the lock: counts `bytes` as unsent, or marks the queue over its limits. `watch` is set
// when this push starts timing a stall.
bool SocketQueue::admit(std::size_t bytes, bool& watch) {
  const std::size_t unsent = unsent_ + bytes;
  const bool over_hard =
      unsent > limits_.hard_bytes && unsent - limits_.hard_bytes > snapshot_bytes_;
  if (over_hard || stalled(unsent, watch)) {
    over_limit_ = true;
    return false;
  }
  unsent_ = unsent;
  return true;
}

// Under the lock: whether `unsent` bytes past the soft limit (or any, with the reader paused)
// have gone the hold without progress. The clock is read only then. A queue with a stall
// watcher leaves the end of the hold to it.
bool SocketQueue::stalled(std::size_t unsent, bool& watch) {
  if (unsent <= limits_.soft_bytes && !reader_paused_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!stall_timed_) {
    stall_timed_ = true;
    stall_since_ = now;
    watch = true;
    return false;
  }
  return !stall_watcher_ && now - stall_since_ >= limits_.soft_hold;
}

// Under the lock: whether the socket must show progress within the hold.
bool SocketQueue::watched() const {
  return reader_paused_ || write_pending_ || unsent_ > limits_.soft_bytes;
}

std::optional<OutgoingFrame> SocketQueue::pop() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) {
    writer_idle_ = true;
    return std::nullopt;
  }
  OutgoingFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::vector<OutgoingFrame> SocketQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<OutgoingFrame> out(std::make_move_iterator(frames_.begin()),
                                 std::make_move_iterator(frames_.end()));
  frames_.clear();
  writer_idle_ = true;
  for (const OutgoingFrame& frame : out) unsent_ -= frame_cost(frame);
  progressed();
  return out;
}

bool SocketQueue::wrote(const OutgoingFrame& frame) {
  std::lock_guard lock(mutex_);
  unsent_ -= frame_cost(frame);
  write_pending_ = false;
  progressed();
  return unsent_ <= limits_.read_pause_bytes;
}

void SocketQueue::write_pending() {
  std::lock_guard lock(mutex_);
  if (closed_ || over_limit_) return;
  write_pending_ = true;
  if (!stall_timed_) {
    stall_timed_ = true;
    stall_since_ = std::chrono::steady_clock::now();
  }
}

void SocketQueue::moved() {
  std::lock_guard lock(mutex_);
  progressed();
}

// Under the lock: the socket has made progress, so a stall being timed starts over, or ends.
void SocketQueue::progressed() {
  if (!stall_timed_) return;
  if (watched())
    stall_since_ = std::chrono::steady_clock::now();
  else
    stall_timed_ = false;
}

void SocketQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const OutgoingFrame& frame : frames_) unsent_ -= frame_cost(frame);
  frames_.clear();
}

bool SocketQueue::pause_reader() {
  std::lock_guard lock(mutex_);
  reader_paused_ = unsent_ > limits_.read_pause_bytes && !closed_ && !over_limit_;
  if (reader_paused_ && !stall_timed_) {
    stall_timed_ = true;
    stall_since_ = std::chrono::steady_clock::now();
  } else if (!reader_paused_ && stall_timed_ && !watched()) {
    stall_timed_ = false;
  }
  return reader_paused_;
}

std::optional<std::chrono::steady_clock::duration> SocketQueue::stall_left() {
  std::lock_guard lock(mutex_);
  if (!stall_timed_ || closed_ || over_limit_) return std::nullopt;
  const auto left = stall_since_ + limits_.soft_hold - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) return left;
  over_limit_ = true;
  return std::chrono::steady_clock::duration::zero();
}

std::chrono::milliseconds SocketQueue::soft_hold() const {
  std::lock_guard lock(mutex_);
  return limits_.soft_hold;
}

bool SocketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SocketQueue::unsent_bytes() const {
  std::lock_guard lock(mutex_);
  return unsent_;
}

bool SocketQueue::over_limit() const {
  std::lock_guard lock(mutex_);
  return over_limit_;
}

void SocketQueue::set_limits(const QueueLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

void SocketQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void SocketQueue::set_closer(std::function<void()> closer) {
  std::lock_guard lock(mutex_);
  closer_ = std::move(closer);
}

void SocketQueue::set_stall_watcher(std::function<void()> watcher) {
  std::lock_guard lock(mutex_);
  stall_watcher_ = std::move(watcher);
}

SocketSender::SocketSender() : queue_(std::make_shared<SocketQueue>()) {}
SocketSender::SocketSender(std::shared_ptr<SocketQueue> queue) : queue_(std::move(queue)) {}

void SocketSender::send_text(std::string text) const {
  send_text(std::make_shared<const std::string>(std::move(text)));
}

void SocketSender::send_text(std::shared_ptr<const std::string> text) const {
  queue_->push(OutgoingFrame{false, std::move(text)});
}

void SocketSender::send_close() const { queue_->push(OutgoingFrame{true, nullptr}); }

void SocketSender::send_snapshot(std::vector<std::shared_ptr<const std::string>> texts) const {
  std::vector<OutgoingFrame> frames;
  frames.reserve(texts.size());
  for (auto& text : texts) frames.push_back(OutgoingFrame{false, std::move(text)});
  queue_->push_snapshot(std::move(frames));
}

}  // namespace kelmo
