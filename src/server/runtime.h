// The relay's runtime: one io_context run by a few threads, shared by the relay and the
// desktop's tray updater.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kelmo {

// The relay's threads: enough to write to many sockets at once on a small machine.
inline constexpr unsigned RELAY_THREADS = 4;

// A multi-threaded io_context for the relay and the tray updater. A handler that throws is
// reported in one line on stderr and its thread goes on running.
class RelayRuntime {
 public:
  explicit RelayRuntime(unsigned threads = RELAY_THREADS);
  ~RelayRuntime();
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  void start();
  // Stops the io_context and joins its threads, then runs the steps given to `at_stop`, once.
  // Callers must make sure no runtime thread is blocked waiting on the caller's own thread.
  void stop();
  // A step of the exit that must find no handler running and every socket still open: it
  // runs in `stop` after the threads have ended, before the destructor destroys what the
  // io_context still holds (suspended coroutines, their sockets, the listener). Give the
  // steps and stop on the same thread.
  void at_stop(std::function<void()> step);

 private:
  void run_thread();

  unsigned thread_count_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> stop_steps_;
};

}  // namespace kelmo
