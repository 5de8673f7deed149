// The relay server: binds 127.0.0.1:{listen_port} and serves HTTP and WebSocket routes on an
// Asio runtime until that runtime stops. Start-up failures become a text in `ServerError`.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/hub.h"
#include "server/server_error.h"

namespace kelmo {

// Durations of the relay's timers; tests shorten them, the defaults are the real ones.
struct RelayTimings {
  std::chrono::milliseconds legacy_grace{1500};
  std::chrono::milliseconds larkbell_watchdog{15000};
  std::chrono::milliseconds probe_deadline{1500};
};

// Serves for the life of the runtime. Returns after storing a text in `error` when the
// port cannot be bound, or when serving ends with an error.
boost::asio::awaitable<void> run_server(HubHandle hub, std::shared_ptr<ServerError> error,
                                        RelayTimings timings = {});

// A multi-threaded io_context for the relay and the tray updater. A handler that throws is
// reported in one line on stderr and its thread goes on running.
class RelayRuntime {
 public:
  explicit RelayRuntime(unsigned threads = 4);
  ~RelayRuntime();
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  void start();
  // Stops the io_context and joins its threads. Callers must make sure no runtime thread is
  // blocked waiting on the caller's own thread.
  void stop();

 private:
  void run_thread();

  unsigned thread_count_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kelmo
