#include "server/runtime.h"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>

namespace kelmo {

namespace {

constexpr std::size_t LONG_BLOCK_BYTES = std::size_t{8} << 20;

// One whole line in one write, so lines of several threads do not interleave.
void report_escaped_exception(const char* what) {
  const std::string line = std::string("kelmo: a handler failed: ") + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

RelayRuntime::RelayRuntime(unsigned threads)
    : thread_count_(threads == 0 ? 1 : threads),
      io_(static_cast<int>(thread_count_)),
      work_(boost::asio::make_work_guard(io_)) {}

RelayRuntime::~RelayRuntime() { stop(); }

void RelayRuntime::start() {
  // Blocks of 8 MiB or more (a long message's read buffer, its parsed text) get a mapping of
  // their own, returned to the system when freed. By default malloc raises that threshold
  // after the first such free, and the next long message then leaves tens of megabytes in its
  // arenas that no trim gives back. Smaller blocks (links, their frames) stay in the arenas,
  // whose pages are reused without faulting them in again; an arena keeps at most twice the
  // threshold free at its top, as malloc's own rule would.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LONG_BLOCK_BYTES));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * LONG_BLOCK_BYTES));
  for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run_thread(); });
}

// An exception that leaves a handler ends only that handler: the thread goes on running.
// `run` returns normally once the io_context is stopped.
void RelayRuntime::run_thread() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      report_escaped_exception(e.what());
    } catch (...) {
      report_escaped_exception("unknown exception");
    }
  }
}

void RelayRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  std::vector<std::function<void()>> steps = std::move(stop_steps_);
  stop_steps_.clear();
  for (auto& step : steps) step();
}

void RelayRuntime::at_stop(std::function<void()> step) { stop_steps_.push_back(std::move(step)); }

}  // namespace kelmo
