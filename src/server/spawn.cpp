/*
 * Runs a callback once after a delay: a quietly spawned coroutine owns a steady timer and the
 * callback, waits, then fires.
 */
#include "server/spawn.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelmo {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_then(std::chrono::milliseconds delay, std::function<void()> fire) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(with_error(ec));
  // A wait that ends with an error, such as cancellation, never calls `fire`.
  if (!ec) fire();
}

}  // namespace

void run_after(const asio::any_io_executor& executor, std::chrono::milliseconds delay,
               std::function<void()> fire) {
  spawn_quietly(executor, wait_then(delay, std::move(fire)));
}

}  // namespace kelmo
