// Starting detached coroutines so that nothing can escape them (an exception that leaves a
// detached coroutine would be rethrown from io_context::run and end the process), and the
// one-shot timers of the connections.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace kelmo {

template <typename Executor, typename Awaitable>
void spawn_quietly(const Executor& executor, Awaitable&& task) {
  boost::asio::co_spawn(executor, std::forward<Awaitable>(task), [](std::exception_ptr) {});
}

// Calls `fire` once after `delay` on the steady clock. Never cancelled: `fire` itself checks
// whether it still has something to do.
void run_after(const boost::asio::any_io_executor& executor, std::chrono::milliseconds delay,
               std::function<void()> fire);

}  // namespace kelmo
