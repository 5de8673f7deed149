#include "server/socket_queue.h"

#include <utility>

namespace kelmo {

const std::string& OutgoingFrame::payload() const {
  static const std::string empty;
  return text ? *text : empty;
}

void SocketQueue::push(OutgoingFrame frame) { enqueue(std::span(&frame, 1), false); }

void SocketQueue::push_snapshot(std::vector<OutgoingFrame> frames) {
  if (!frames.empty()) enqueue(frames, true);
}

void SocketQueue::enqueue(std::span<OutgoingFrame> frames, bool snapshot) {
  std::size_t bytes = 0;
  for (const OutgoingFrame& frame : frames) bytes += frame.payload().size();
  bool wake = false;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || over_limit_) return;
    if (snapshot) snapshot_bytes_ = bytes;
    refused = !admit(bytes);
    if (!refused) {
      for (OutgoingFrame& frame : frames) frames_.push_back(std::move(frame));
      wake = std::exchange(writer_idle_, false);
    }
  }
  if (refused) {
    if (closer_) closer_();
  } else if (wake && waker_) {
    waker_();
  }
}

// Under the lock: counts `bytes` as unsent, or marks the queue over its limits.
bool SocketQueue::admit(std::size_t bytes) {
  const std::size_t unsent = unsent_ + bytes;
  const bool over_hard =
      unsent > limits_.hard_bytes && unsent - limits_.hard_bytes > snapshot_bytes_;
  if (over_hard || stalled(unsent)) {
    over_limit_ = true;
    return false;
  }
  unsent_ = unsent;
  return true;
}

// Under the lock: whether `unsent` bytes have sat past the soft limit for the hold with no
// write completed. The clock is read only past the soft limit.
bool SocketQueue::stalled(std::size_t unsent) {
  if (unsent <= limits_.soft_bytes) return false;
  const auto now = std::chrono::steady_clock::now();
  if (stall_writes_ != writes_) {
    stall_since_ = now;
    stall_writes_ = writes_;
    return false;
  }
  return now - stall_since_ >= limits_.soft_hold;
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
  for (const OutgoingFrame& frame : out) unsent_ -= frame.payload().size();
  ++writes_;
  return out;
}

void SocketQueue::wrote(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  unsent_ -= bytes;
  ++writes_;
}

void SocketQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const OutgoingFrame& frame : frames_) unsent_ -= frame.payload().size();
  frames_.clear();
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
