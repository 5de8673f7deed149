// How the relay starts its coroutines (the server, each HTTP session, the tray updater), the
// connections' one-shot timers, and the completion token of every awaited operation. Socket
// writers are not coroutines: they run in handlers on their socket's strand. In Boost 1.81
// `co_spawn` catches whatever escapes the coroutine and hands it to the completion handler;
// this one drops it, as `detached` does, so a coroutine that throws just ends, its destructors
// (a connection's clean-up) having run. Only an exception thrown from an operation's own
// intermediate handler (inside Beast's composed read, say) leaves `io_context::run`; the
// runtime's threads catch those.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kelmo {

template <typename Executor, typename Awaitable>
void spawn_quietly(const Executor& executor, Awaitable&& task) {
  boost::asio::co_spawn(executor, std::forward<Awaitable>(task), [](std::exception_ptr) {});
}

// The completion token of every awaited operation: failures land in `ec`, never throw.
inline auto with_error(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// Calls `fire` once after `delay` on the steady clock. Never cancelled: `fire` itself checks
// whether it still has something to do.
void run_after(const boost::asio::any_io_executor& executor, std::chrono::milliseconds delay,
               std::function<void()> fire);

}  // namespace kelmo
