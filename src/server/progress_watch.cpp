#include "server/progress_watch.h"

#include <algorithm>

#include "server/spawn.h"
#include "server/tcp_acked.h"

namespace kelmo {

namespace asio = boost::asio;

namespace {

// A look at least this often while a stage lasts: a close comes at most a quarter of the hold
// after its deadline, and a socket whose writes complete at once arms a look at most this
// often, never once per frame.
constexpr int LOOKS_PER_HOLD = 4;

// A clock starts with its stage, starts over on progress, and stops with its stage.
void keep_time(std::optional<std::chrono::steady_clock::time_point>& since, bool active,
               bool progress, std::chrono::steady_clock::time_point now) {
  if (!active)
    since.reset();
  else if (!since || progress)
    since = now;
}

}  // namespace

ProgressWatch::ProgressWatch(std::shared_ptr<WebSocket> socket, std::shared_ptr<SocketQueue> queue)
    : socket_(std::move(socket)),
      queue_(std::move(queue)),
      timer_(socket_->get_executor()),
      reader_wake_(socket_->get_executor()) {}

void ProgressWatch::write_started(bool close_frame) {
  if (close_frame) return closing();
  writing_ = true;
  // Whether this write completes is seen at the next look.
  if (!armed_) look_after(queue_->limits().hold / LOOKS_PER_HOLD);
}

void ProgressWatch::write_ended(bool room) {
  writing_ = false;
  wrote_ = true;
  if (room) wake_reader();
}

void ProgressWatch::writer_ended() {
  writing_ = false;
  wake_reader();
}

void ProgressWatch::queue_long() { look(); }

void ProgressWatch::queue_full() { end(); }

bool ProgressWatch::reader_must_wait() const { return queue_->above_read_pause(); }

asio::awaitable<void> ProgressWatch::wait_to_read() {
  const auto self = shared_from_this();
  reader_paused_ = true;
  look();
  while (!stopped_ && queue_->above_read_pause()) {
    reader_waiting_ = true;
    reader_wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await reader_wake_.async_wait(with_error(ec));
    reader_waiting_ = false;
  }
  reader_paused_ = false;
}

void ProgressWatch::message_piece(bool done) {
  if (done) {
    message_begun_ = false;
    return;
  }
  read_more_ = true;
  if (!message_begun_) {
    message_begun_ = true;
    look();
  }
}

void ProgressWatch::closing() {
  closing_ = true;
  look();
}

void ProgressWatch::stop() {
  stopped_ = true;
  timer_.cancel();
  wake_reader();
}

// Asks the kernel what the client has taken, moves each stage's clock, and ends the
// connection once a clock has run the hold; else looks again while a stage lasts.
void ProgressWatch::look() {
  if (stopped_) return;
  const auto now = Clock::now();
  const int fd = boost::beast::get_lowest_layer(*socket_).socket().native_handle();
  const std::optional<std::uint64_t> acked = tcp_bytes_acked(fd);
  const bool acked_more = acked && acked_ && *acked > *acked_;
  if (acked) acked_ = acked;
  const bool unacked = tcp_bytes_unacked(fd).value_or(0) > 0;
  const bool sending =
      closing_ || reader_paused_ || writing_ || unacked || queue_->past_soft_limit();
  const bool wrote = std::exchange(wrote_, false);
  keep_time(sending_since_, sending, acked_more || wrote, now);
  keep_time(reading_since_, message_begun_, std::exchange(read_more_, false), now);

  const auto hold = queue_->limits().hold;
  std::optional<Clock::time_point> deadline;
  for (const auto& since : {sending_since_, reading_since_})
    if (since) deadline = std::min(deadline.value_or(Clock::time_point::max()), *since + hold);
  if (!deadline) return;
  if (now >= *deadline) return end();
  if (!armed_) look_after(std::min<Clock::duration>(*deadline - now, hold / LOOKS_PER_HOLD));
}

void ProgressWatch::look_after(Clock::duration wait) {
  if (stopped_) return;
  armed_ = true;
  timer_.expires_after(wait);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->armed_ = false;
    if (!ec) self->look();
  });
}

// The queue takes nothing more, the socket ends by the rule, and the reader, woken if it
// waits, finds it gone.
void ProgressWatch::end() {
  if (stopped_) return;
  stop();
  queue_->give_up();
  end_socket(boost::beast::get_lowest_layer(*socket_).socket());
}

void ProgressWatch::wake_reader() {
  if (reader_waiting_) reader_wake_.cancel();
}

void ProgressWatch::end_socket(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  if (tcp_bytes_unacked(socket.native_handle()).value_or(0) > 0)
    socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace kelmo
