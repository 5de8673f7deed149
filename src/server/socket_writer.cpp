#include "server/socket_writer.h"

#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/fanout.h"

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

// The writer of one socket. Every member runs on the stream's strand; a pending write's
// handler holds the writer alive.
struct WriterControl : std::enable_shared_from_this<WriterControl> {
  WriterControl(std::shared_ptr<WebSocket> socket, std::shared_ptr<SocketQueue> queue,
                std::shared_ptr<ProgressWatch> watch)
      : socket(std::move(socket)),
        queue(std::move(queue)),
        watch(std::move(watch)),
        strand(this->socket->get_executor()),
        pool(pool_of(strand)) {}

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
    watch->write_started(current.is_close());
    if (current.is_close()) {
      socket->async_close(websocket::close_reason{},
                          [self = shared_from_this()](boost::system::error_code) {
                            self->queue->wrote(self->current);
                            self->finish();  // frames queued after a close are never sent
                          });
      return;
    }
    socket->async_write(asio::buffer(current.payload()),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          const bool room = self->queue->wrote(self->current);
                          self->writing = false;
                          self->current = {};
                          self->watch->write_ended(room);
                          // A failed write ends silently: the reader finds out the socket is gone.
                          if (ec) return self->finish();
                          self->pump();
                        });
  }

  // Leaves `current` alone: a write still in flight reads it until its handler has run, and
  // that handler lets go of it.
  void finish() {
    stopped = true;
    queue->close();
    watch->writer_ended();
  }

  std::shared_ptr<WebSocket> socket;
  std::shared_ptr<SocketQueue> queue;
  std::shared_ptr<ProgressWatch> watch;
  const WebSocket::executor_type strand;
  const std::optional<asio::any_io_executor> pool;
  OutgoingFrame current;  // the frame being written; only the write's handler lets go of it
  bool writing = false;
  bool stopped = false;
};

const asio::any_io_executor* writer_pool(const std::shared_ptr<WriterControl>& writer) {
  return writer->pool ? &*writer->pool : nullptr;
}

void start_writer_here(const std::shared_ptr<WriterControl>& writer) { writer->start_here(); }

WriterHandle::WriterHandle(std::shared_ptr<WriterControl> control)
    : control_(std::move(control)), watch_(control_->watch) {}

void WriterHandle::stop() const {
  if (!control_) return;
  control_->finish();
  watch_->stop();
}

namespace {

// Hands `step` to the watch on its strand, from any thread; nothing once the watch is gone.
void post_to(const std::weak_ptr<ProgressWatch>& weak, void (ProgressWatch::*step)()) {
  if (auto watch = weak.lock()) {
    const auto strand = watch->strand();
    asio::post(strand, [watch = std::move(watch), step] { (watch.get()->*step)(); });
  }
}

}  // namespace

SplitSocket split_socket(std::shared_ptr<WebSocket> socket) {
  socket->text(true);
  auto queue = std::make_shared<SocketQueue>();
  auto watch = std::make_shared<ProgressWatch>(socket, queue);
  socket->next_layer().set_watch(watch);
  auto control = std::make_shared<WriterControl>(socket, queue, watch);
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
  // The queue's limits hand the connection's end, or a look at it, to the watch.
  queue->set_closer([weak = std::weak_ptr(watch)] { post_to(weak, &ProgressWatch::queue_full); });
  queue->set_watcher([weak = std::weak_ptr(watch)] { post_to(weak, &ProgressWatch::queue_long); });
  return SplitSocket{SocketSender(queue), std::move(socket), WriterHandle(control)};
}

}  // namespace kelmo
