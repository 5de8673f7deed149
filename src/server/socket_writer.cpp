#include "server/socket_writer.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "server/fanout.h"
#include "server/spawn.h"
#include "server/tcp_acked.h"

namespace kelmo {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// The executor under a socket's strand, where fan-out helpers run. The relay's sockets run on
// strands of its runtime's any_io_executor; tests and tools make strands of the io_context's
// own executor too. A socket on any other executor gets no helpers: its writers are woken one
// by one, as outside a fan-out.
std::optional<asio::any_io_executor> pool_of(const WebSocket::executor_type& executor) {
  using io_executor = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<io_executor>>())
    return strand->get_inner_executor();
  return std::nullopt;
}

}  // namespace

// The writer of one socket, and the reader's pause. Every member runs on the stream's
// strand; a pending write's handler holds the writer alive.
struct WriterControl : std::enable_shared_from_this<WriterControl> {
  WriterControl(std::shared_ptr<WebSocket> socket, std::shared_ptr<SocketQueue> queue)
      : socket(std::move(socket)),
        queue(std::move(queue)),
        strand(this->socket->get_executor()),
        pool(pool_of(strand)),
        stall_timer(strand),
        reader_wake(strand) {}

  // Starts the writer on the calling thread when the strand is free there, else on the strand.
  void start_here() {
    asio::dispatch(strand, [self = shared_from_this()] { self->pump(); });
  }

  // Starts the next write when none is in flight. An empty pop marks the writer idle in the
  // queue, so the next push wakes it again.
  void pump() {
    if (stopped || writing) return;
    std::optional<OutgoingFrame> next = queue->pop();
    if (!next) return;
    writing = true;
    current = std::move(*next);
    if (current.is_close()) {
      socket->async_close(websocket::close_reason{},
                          [self = shared_from_this()](boost::system::error_code) {
                            self->queue->wrote(self->current);
                            self->finish();  // frames queued after a close are never sent
                          });
      return;
    }
    // Whether this write completes is seen at the next look: a socket whose writes complete
    // at once arms the look at most once a quarter of the hold, never once per frame.
    if (!stall_armed) look_after(queue->soft_hold() / STALL_LOOKS);
    socket->async_write(asio::buffer(current.payload()),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          const bool room = self->queue->wrote(self->current);
                          self->writing = false;
                          self->current = {};
                          // A failed write ends silently: the reader finds out the socket is gone.
                          if (ec) return self->finish();
                          if (room) self->wake_reader();
                          self->pump();
                        });
  }

  // Leaves `current` alone: a write still in flight reads it until its handler has run, and
  // that handler lets go of it.
  void finish() {
    stopped = true;
    queue->close();
    stall_timer.cancel();
    wake_reader();
  }

  // The queue's close past its limits, or at the end of a hold without progress: the reader's
  // next read then fails and the connection ends through its usual path. The socket is reset,
  // so the kernel lets go at once of what it still holds for a client that does not read; a
  // plain close would queue its end behind that and keep the socket for minutes.
  void close_socket() {
    auto& tcp = boost::beast::get_lowest_layer(*socket).socket();
    boost::system::error_code ec;
    tcp.set_option(asio::socket_base::linger(true, 0), ec);
    tcp.close(ec);
    wake_reader();
  }

  // Times a stall that the queue has begun: closes the socket once its hold has passed
  // without progress, whether or not anything more is pushed. Progress is a completed write,
  // or a long frame that the client reads: what its TCP has acknowledged, looked at on the
  // stall's start, at least every quarter of the hold and once more before the close.
  void watch_stall() {
    if (stopped || stall_armed) return;
    look_at_acked();
    const auto left = queue->stall_left();
    if (!left) {
      acked.reset();  // the next stall starts from its own first look
      return;
    }
    if (*left == std::chrono::steady_clock::duration::zero()) return close_socket();
    look_after(std::min<std::chrono::steady_clock::duration>(*left,
                                                             queue->soft_hold() / STALL_LOOKS));
  }
  static constexpr int STALL_LOOKS = 4;

  // The next look, on the one timer that stalls and writes share. A text still being written
  // at a look is a stall from then on, however little is queued, until its write completes;
  // a client that reads shows progress meanwhile. A close frame is left to Beast's close
  // handshake.
  void look_after(std::chrono::steady_clock::duration wait) {
    stall_armed = true;
    stall_timer.expires_after(wait);
    stall_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->stall_armed = false;
      if (ec) return;
      if (self->writing && !self->current.is_close()) self->queue->write_pending();
      self->watch_stall();
    });
  }

  // A count larger than at the last look restarts the stall; a count the kernel does not
  // give is no progress.
  void look_at_acked() {
    const std::optional<std::uint64_t> now =
        tcp_bytes_acked(boost::beast::get_lowest_layer(*socket).socket().native_handle());
    if (!now) return;
    if (acked && *now > *acked) queue->moved();
    acked = now;
  }

  // The reader's wait while its queue is too long: woken by a write that leaves room, a
  // failed write, the writer's end and the socket's close, all on this strand.
  asio::awaitable<void> wait_to_read() {
    do {
      watch_stall();
      reader_waiting = true;
      reader_wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await reader_wake.async_wait(with_error(ec));
      reader_waiting = false;
    } while (queue->pause_reader());
  }

  void wake_reader() {
    if (reader_waiting) reader_wake.cancel();
  }

  std::shared_ptr<WebSocket> socket;
  std::shared_ptr<SocketQueue> queue;
  const WebSocket::executor_type strand;
  const std::optional<asio::any_io_executor> pool;
  OutgoingFrame current;  // the frame being written; only the write's handler lets go of it
  bool writing = false;
  bool stopped = false;
  asio::steady_timer stall_timer;
  bool stall_armed = false;
  std::optional<std::uint64_t> acked;  // what the client had acknowledged at the last look
  asio::steady_timer reader_wake;  // never expires: cancelling it wakes the reader
  bool reader_waiting = false;
};

const asio::any_io_executor* writer_pool(const std::shared_ptr<WriterControl>& writer) {
  return writer->pool ? &*writer->pool : nullptr;
}

void start_writer_here(const std::shared_ptr<WriterControl>& writer) { writer->start_here(); }

void WriterHandle::stop() const {
  if (control_) control_->finish();
}

bool WriterHandle::reader_must_wait() const { return control_ && control_->queue->pause_reader(); }

asio::awaitable<void> WriterHandle::wait_to_read() const {
  const std::shared_ptr<WriterControl> control = control_;
  co_await control->wait_to_read();
}

SplitSocket split_socket(std::shared_ptr<WebSocket> socket) {
  socket->text(true);
  auto queue = std::make_shared<SocketQueue>();
  auto control = std::make_shared<WriterControl>(socket, queue);
  // Pushes come from any thread under the hub lock, so the write is started on the strand,
  // never inline. The waker holds nothing of the runtime itself (the writer, which holds the
  // strand, goes with the runtime's handlers): a queue kept in the hub may outlive the
  // io_context at exit.
  queue->set_waker([weak = std::weak_ptr(control)] {
    if (fan_out_take(weak)) return;
    // The handler takes the one reference made here: a push touches the writer's count once.
    if (auto control = weak.lock()) {
      const auto& strand = control->strand;
      asio::post(strand, [control = std::move(control)] { control->pump(); });
    }
  });
  // A queue past its limits closes the socket on the strand, as a connection's end does.
  queue->set_closer([weak = std::weak_ptr(control)] {
    if (auto control = weak.lock()) {
      const auto& strand = control->strand;
      asio::post(strand, [control = std::move(control)] { control->close_socket(); });
    }
  });
  queue->set_stall_watcher([weak = std::weak_ptr(control)] {
    if (auto control = weak.lock()) {
      const auto& strand = control->strand;
      asio::post(strand, [control = std::move(control)] { control->watch_stall(); });
    }
  });
  return SplitSocket{SocketSender(queue), std::move(socket), WriterHandle(control)};
}

}  // namespace kelmo
