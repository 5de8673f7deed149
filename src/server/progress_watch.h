// The progress rule of one WebSocket connection, in one place. A connection that stops making
// progress is ended within the hold (`SocketLimits::hold`), whatever stage it is in:
// - sending: the relay has something on its way that the client is not taking: its queue past
//   the soft limit, its reader paused because the queue is long, a write still going on at a
//   look, or bytes the client's TCP has not acknowledged at a look. Progress is a completed
//   write, or more acknowledged by the client's TCP (a client that reads a long frame the whole
//   time, however slowly, makes progress);
// - closing: a close frame the relay sent, its own or Beast's refusal of a frame, has no answer
//   yet. Progress is more acknowledged, so a client still reading what came before the close
//   gets its time, and one that has read it all gets the hold to answer;
// - reading a message: a message has begun and not ended. Progress is the next piece of it.
// A connection idle between messages, with nothing on its way, stays for ever: no look runs
// for it. Each stage's clock starts when the stage does, so a burst into an idle queue or a
// long message has the whole hold.
// The watch looks at the client on one timer, at least every quarter of the hold while a
// stage lasts. It ends a connection with `end_socket`, as every end of a relay socket does: a
// reset while the client's TCP has not acknowledged everything, so that the kernel lets go of
// those bytes at once instead of keeping an orphan for minutes; else an orderly FIN. The
// connection then leaves the hub through its reader's usual end.
// Thread safety: every member runs on the socket's strand, except `end_socket`, which needs
// only that nobody else uses the socket at that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/relay_stream.h"
#include "server/socket_queue.h"

namespace kelmo {

class ProgressWatch : public std::enable_shared_from_this<ProgressWatch> {
 public:
  ProgressWatch(std::shared_ptr<WebSocket> socket, std::shared_ptr<SocketQueue> queue);

  WebSocket::executor_type strand() const { return socket_->get_executor(); }

  // Writer side: a frame's write has begun (a close frame begins the closing stage); it has
  // ended (`room`: the queue is short enough again for a paused reader); the writer has ended.
  void write_started(bool close_frame);
  void write_ended(bool room);
  void writer_ended();

  // Queue side, handed to the strand: the queue has gone past its soft limit; past its hard
  // limit, which ends the connection at once.
  void queue_long();
  void queue_full();

  // Reader side, before each message: true while the queue holds more than its read-pause
  // threshold (one lock, the common answer false). Then `wait_to_read` waits until the writes
  // have made room, the writer has ended or the connection has been ended; the pause is a
  // sending stage. During a message: each piece read, and whether it ended the message.
  bool reader_must_wait() const;
  boost::asio::awaitable<void> wait_to_read();
  void message_piece(bool done);

  // Teardown side: the relay's close frame has gone out, and it waits for the client's end.
  void closing();

  // The connection has ended by its own path: no look from now on.
  void stop();

  // Closes a relay socket by the rule: a reset while its peer has not acknowledged all that
  // was written to it, else a FIN. Nothing when it is closed already.
  static void end_socket(boost::asio::ip::tcp::socket& socket);

 private:
  using Clock = std::chrono::steady_clock;
  void look();
  void look_after(Clock::duration wait);
  void end();
  void wake_reader();

  const std::shared_ptr<WebSocket> socket_;
  const std::shared_ptr<SocketQueue> queue_;
  boost::asio::steady_timer timer_;  // the one timer of the looks
  bool armed_ = false;
  bool stopped_ = false;

  // What the stages need, told by the writer, the reader and the teardown.
  bool writing_ = false;
  bool wrote_ = false;  // a write has completed since the last look
  bool closing_ = false;
  bool reader_paused_ = false;
  bool message_begun_ = false;
  bool read_more_ = false;  // a piece of the message has come since the last look
  std::optional<std::uint64_t> acked_;  // what the client had acknowledged at the last look

  // When each clock last started over: its stage's start or its last progress.
  std::optional<Clock::time_point> sending_since_;
  std::optional<Clock::time_point> reading_since_;

  boost::asio::steady_timer reader_wake_;  // never expires: cancelling it wakes the reader
  bool reader_waiting_ = false;
};

}  // namespace kelmo
