/*
 * Tracks in `unsent_` what queued frames and the frame in flight cost, by `frame_cost`, and
 * decides on that count. `enqueue` adds a batch's cost and chooses between refusing it, waking the
 * writer or calling the watcher, then makes those calls once the lock is released. `pop` hands
 * frames over without lowering the count; `wrote`, `drain` and `close` lower it.
 */
#include "server/socket_queue.h"

#include <utility>

namespace kelmo {

const std::string& OutgoingFrame::payload() const {
  // A close frame has no text, so a static empty string gives a reference that outlives the call.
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
  // The cost is summed before the lock is taken.
  for (const OutgoingFrame& frame : frames) bytes += frame_cost(frame);
  bool wake = false;
  bool watch = false;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || over_limit_) return;
    // Only the latest snapshot's total is allowed for; an earlier allowance is replaced.
    if (snapshot) snapshot_bytes_ = bytes;
    const std::size_t unsent = unsent_ + bytes;
    // Testing `unsent > hard` first keeps the subtraction from wrapping. Example: with hard 1000,
    // snapshot 300 and unsent 900, a push of 350 is over by 250 and is taken, while a push of 450
    // is over by 350 and is refused.
    refused = unsent > limits_.hard_bytes && unsent - limits_.hard_bytes > snapshot_bytes_;
    over_limit_ = refused;
    if (!refused) {
      unsent_ = unsent;
      for (OutgoingFrame& frame : frames) frames_.push_back(std::move(frame));
      // Only the push that finds the writer idle wakes it; pushes made while it is busy do not.
      wake = std::exchange(writer_idle_, false);
      // The watcher fires once for each stay above the soft limit, until `went_down` clears the
      // flag.
      watch = unsent_ > limits_.soft_bytes && !std::exchange(past_soft_, true);
    }
  }
  // The callbacks run without the lock and are read without it.
  if (refused) {  // once: later pushes find the queue over its limit
    if (closer_) closer_();
    return;
  }
  if (wake && waker_) waker_();
  if (watch && watcher_) watcher_();
}

std::optional<OutgoingFrame> SocketQueue::pop() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) {
    writer_idle_ = true;
    return std::nullopt;
  }
  // The frame still counts in `unsent_` while it is written, until `wrote`.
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
  // Frames already popped but not yet written stay counted.
  for (const OutgoingFrame& frame : out) unsent_ -= frame_cost(frame);
  went_down();
  return out;
}

bool SocketQueue::wrote(const OutgoingFrame& frame) {
  std::lock_guard lock(mutex_);
  unsent_ -= frame_cost(frame);
  went_down();
  return unsent_ <= limits_.read_pause_bytes;
}

// Under the lock: the next push past the soft limit calls the watcher again.
void SocketQueue::went_down() {
  if (unsent_ <= limits_.soft_bytes) past_soft_ = false;
}

void SocketQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // A frame in flight stays counted until its `wrote`.
  for (const OutgoingFrame& frame : frames_) unsent_ -= frame_cost(frame);
  frames_.clear();
}

bool SocketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SocketQueue::give_up() {
  std::lock_guard lock(mutex_);
  // Unlike a refused push, this does not call the closer.
  over_limit_ = true;
}

bool SocketQueue::over_limit() const {
  std::lock_guard lock(mutex_);
  return over_limit_;
}

bool SocketQueue::above_read_pause() const {
  std::lock_guard lock(mutex_);
  // A queue that takes nothing more never holds back its reader.
  return unsent_ > limits_.read_pause_bytes && !closed_ && !over_limit_;
}

bool SocketQueue::past_soft_limit() const {
  std::lock_guard lock(mutex_);
  return unsent_ > limits_.soft_bytes;
}

std::size_t SocketQueue::unsent_bytes() const {
  std::lock_guard lock(mutex_);
  return unsent_;
}

void SocketQueue::set_limits(const SocketLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

SocketLimits SocketQueue::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

void SocketQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void SocketQueue::set_closer(std::function<void()> closer) {
  std::lock_guard lock(mutex_);
  closer_ = std::move(closer);
}

void SocketQueue::set_watcher(std::function<void()> watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(watcher);
}

// A default sender's queue has no waker, closer or watcher.
SocketSender::SocketSender() : queue_(std::make_shared<SocketQueue>()) {}
SocketSender::SocketSender(std::shared_ptr<SocketQueue> queue) : queue_(std::move(queue)) {}

void SocketSender::send_text(std::string text) const {
  send_text(std::make_shared<const std::string>(std::move(text)));
}

void SocketSender::send_text(std::shared_ptr<const std::string> text) const {
  queue_->push(OutgoingFrame{false, std::move(text)});
}

// A close frame has no text, so it costs only `FRAME_OVERHEAD_BYTES`.
void SocketSender::send_close() const { queue_->push(OutgoingFrame{true, nullptr}); }

// Goes through `push_snapshot`, so the snapshot's total raises the hard limit's allowance.
void SocketSender::send_snapshot(std::vector<std::shared_ptr<const std::string>> texts) const {
  std::vector<OutgoingFrame> frames;
  frames.reserve(texts.size());
  for (auto& text : texts) frames.push_back(OutgoingFrame{false, std::move(text)});
  queue_->push_snapshot(std::move(frames));
}

}  // namespace kelmo
