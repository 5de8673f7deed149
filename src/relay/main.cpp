// kelmo-relay: the relay without the desktop, for tests, benchmarks and machines without one.
// Same configuration and state as the desktop program; on a failed start it prints the
// reason and exits 1; SIGINT and SIGTERM stop it cleanly.
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/signal_set.hpp>

#include "server/extension_protocol.h"
#include "server/runtime.h"
#include "server/server.h"
#include "server/spawn.h"
#include "server/startup.h"

namespace {

// Test hook: KELMO_RELAY_TEST_TIMINGS="legacy_grace=200,larkbell_watchdog=500" shortens the
// relay's timers (milliseconds; also probe_deadline and http_idle). Unset, the real durations
// apply.
kelmo::RelayTimings timings_from_env() {
  kelmo::RelayTimings timings;
  const std::optional<std::string> setting = kelmo::process_env("KELMO_RELAY_TEST_TIMINGS");
  if (!setting) return timings;
  std::string_view rest = *setting;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc{} || end != value.data() + value.size() || ms < 0) continue;
    if (name == "legacy_grace") timings.legacy_grace = std::chrono::milliseconds(ms);
    if (name == "larkbell_watchdog") timings.larkbell_watchdog = std::chrono::milliseconds(ms);
    if (name == "probe_deadline") timings.probe_deadline = std::chrono::milliseconds(ms);
    if (name == "http_idle") timings.http_idle = std::chrono::milliseconds(ms);
  }
  return timings;
}

}  // namespace

int main() {
  kelmo::raise_descriptor_limit();
  const kelmo::StartupConfig config = kelmo::read_startup_config();
  kelmo::HubHandle hub = kelmo::build_hub(config);
  auto error = std::make_shared<kelmo::ServerError>();

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  auto finish = [&] {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  };

  kelmo::RelayRuntime runtime;
  // The exit is one step between the end of the threads and the destruction of the
  // runtime's pending work (which closes the listener and the sockets): every connection is
  // released and the file saved once.
  runtime.at_stop([&hub] {
    auto state = hub->lock();
    kelmo::close_all_connections(*state);
  });
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish();
  });
  boost::asio::co_spawn(runtime.io(), kelmo::run_server(hub, error, timings_from_env()),
                        [&](std::exception_ptr) { finish(); });
  runtime.start();

  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished; });
  }
  runtime.stop();

  if (std::optional<std::string> text = error->get()) {
    std::cerr << *text << std::endl;
    return 1;
  }
  return 0;
}
