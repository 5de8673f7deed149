#include "server/socket_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/spawn.h"

namespace kelmo {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Shared by the writer and its owner; touched only on the stream's strand.
struct WriterControl {
  explicit WriterControl(const asio::any_io_executor& strand) : wake(strand) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;  // the writer waits on it while the queue is empty
  bool stopped = false;
};

void WriterHandle::stop() const {
  if (!control_) return;
  control_->stopped = true;
  control_->wake.cancel();
}

SplitSocket split_socket(std::shared_ptr<WebSocket> socket) {
  auto queue = std::make_shared<SocketQueue>();
  auto control = std::make_shared<WriterControl>(socket->get_executor());
  // Pushes come from any thread under the hub lock; cancelling the timer there would race
  // with the writer, so the wake-up is posted to the strand. The waker holds nothing of the
  // runtime itself: a queue kept in the hub may outlive the io_context at exit.
  queue->set_waker([weak = std::weak_ptr(control)] {
    auto control = weak.lock();
    if (!control) return;
    asio::post(control->wake.get_executor(), [weak] {
      if (auto control = weak.lock()) control->wake.cancel();
    });
  });
  spawn_quietly(socket->get_executor(), run_socket_writer(socket, queue, control));
  return SplitSocket{SocketSender(queue), std::move(socket), WriterHandle(control)};
}

asio::awaitable<void> run_socket_writer(std::shared_ptr<WebSocket> socket,
                                        std::shared_ptr<SocketQueue> queue,
                                        std::shared_ptr<WriterControl> control) {
  socket->text(true);
  while (!control->stopped) {
    std::optional<OutgoingFrame> frame = queue->pop();
    if (!frame) {
      // Woken by a push (or the owner's stop); a push between pop and wait cannot be missed,
      // since its wake-up runs on this strand only after the wait has started.
      boost::system::error_code ec;
      co_await control->wake.async_wait(with_error(ec));
      control->wake.expires_at(asio::steady_timer::time_point::max());
      continue;
    }
    boost::system::error_code ec;
    if (frame->is_close()) {
      co_await socket->async_close(websocket::close_reason{},
                                   with_error(ec));
      break;  // frames queued after a close are never sent
    }
    co_await socket->async_write(asio::buffer(frame->payload()),
                                 with_error(ec));
    if (ec) break;  // the reader finds out that the socket is gone
  }
  queue->close();
}

}  // namespace kelmo
