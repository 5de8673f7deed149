#include "server/socket_queue.h"

#include <utility>

namespace kelmo {

const std::string& OutgoingFrame::payload() const {
  static const std::string empty;
  return text ? *text : empty;
}

void SocketQueue::push(OutgoingFrame frame) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    frames_.push_back(std::move(frame));
    wake = std::exchange(writer_idle_, false);
  }
  if (wake && waker_) waker_();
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
  return out;
}

void SocketQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  frames_.clear();
}

bool SocketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SocketQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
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

}  // namespace kelmo
