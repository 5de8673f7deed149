#include "server/socket_writer.h"

#include <boost/asio/post.hpp>

namespace kelmo {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// The writer of one socket. Every member runs on the stream's strand; a pending write's
// handler holds the writer alive.
struct WriterControl : std::enable_shared_from_this<WriterControl> {
  WriterControl(std::shared_ptr<WebSocket> socket, std::shared_ptr<SocketQueue> queue)
      : socket(std::move(socket)), queue(std::move(queue)), strand(this->socket->get_executor()) {}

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
                            self->finish();  // frames queued after a close are never sent
                          });
      return;
    }
    socket->async_write(asio::buffer(current.payload()),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->writing = false;
                          self->current = {};
                          // A failed write ends silently: the reader finds out the socket is gone.
                          if (ec) return self->finish();
                          self->pump();
                        });
  }

  void finish() {
    stopped = true;
    current = {};
    queue->close();
  }

  std::shared_ptr<WebSocket> socket;
  std::shared_ptr<SocketQueue> queue;
  const WebSocket::executor_type strand;
  OutgoingFrame current;  // the frame being written; its buffer must outlive the write
  bool writing = false;
  bool stopped = false;
};

void WriterHandle::stop() const {
  if (control_) control_->finish();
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
    // The handler takes the one reference made here: a push touches the writer's count once.
    if (auto control = weak.lock()) {
      const auto& strand = control->strand;
      asio::post(strand, [control = std::move(control)] { control->pump(); });
    }
  });
  return SplitSocket{SocketSender(queue), std::move(socket), WriterHandle(control)};
}

}  // namespace kelmo
