#include "server/server.h"

namespace kelmo {

RelayRuntime::RelayRuntime(unsigned threads)
    : thread_count_(threads == 0 ? 1 : threads),
      io_(static_cast<int>(thread_count_)),
      work_(boost::asio::make_work_guard(io_)) {}

RelayRuntime::~RelayRuntime() { stop(); }

void RelayRuntime::start() {
  for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void RelayRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace kelmo
