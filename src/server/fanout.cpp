#include "server/fanout.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "server/runtime.h"
#include "server/socket_writer.h"
#include "server/spin_pause.h"

// While a `FanOutScope` is open on a thread, the writers that this thread's pushes wake are
// started by a few handlers on other runtime threads, which take them one by one as they are
// queued, and then by this thread itself once it lets go of the hub lock (`Hub::Guard` calls
// `help_fan_out`). A fan-out handed to one handler per socket costs the sending thread a post
// and often a thread wake-up per socket; here it costs a few, and every thread writes until
// all are started.

namespace kelmo {

namespace asio = boost::asio;

namespace {

// The runtime's other threads, which help a fan-out while its thread still pushes.
inline constexpr unsigned FAN_OUT_HELPERS = RELAY_THREADS - 1;

// The thread's open fan-out, and the last one it closed, which it helps once it is unlocked.
thread_local FanOutJob* open_fan_out = nullptr;
thread_local std::shared_ptr<FanOutJob> closed_fan_out;

// Writers started by each kind of fan-out thread (`fan_out_starts`).
std::atomic<std::uint64_t> helper_starts{0};
std::atomic<std::uint64_t> sender_starts{0};

}  // namespace

// The writers of one fan-out, published one by one by the pushing thread and started by
// whichever thread claims each first.
struct FanOutJob : std::enable_shared_from_this<FanOutJob> {
  explicit FanOutJob(std::size_t capacity) : writers(capacity) {}

  // Pushing thread only. False when the writer cannot be taken (it is then woken on its own).
  bool add(const std::weak_ptr<WriterControl>& writer) {
    const std::size_t i = published.load(std::memory_order_relaxed);
    if (i >= writers.size()) return false;
    if (!helpers_posted) {
      auto control = writer.lock();
      const asio::any_io_executor* pool = control ? writer_pool(control) : nullptr;
      if (!pool) return false;
      helpers_posted = true;
      for (unsigned h = 0; h < FAN_OUT_HELPERS; ++h)
        asio::post(*pool, [job = shared_from_this()] { job->help(helper_starts); });
    }
    writers[i] = writer;
    published.store(i + 1, std::memory_order_release);
    return true;
  }

  void close() { closed.store(true, std::memory_order_release); }

  // Starts writers until every published one is started and no more can come; adds how many
  // this pass started to `starts`.
  void help(std::atomic<std::uint64_t>& starts) {
    std::uint64_t started = 0;
    for (unsigned idle = 0;; ++idle) {
      if (claim_one(started)) {
        idle = 0;
        continue;
      }
      // Read `closed` first: a writer published before the close is then seen below.
      if (closed.load(std::memory_order_acquire) && !claim_one(started)) break;
      // On a machine with fewer cores than threads the pushing thread may need this core.
      if (idle < SPINS_BEFORE_YIELD)
        spin_pause();
      else
        std::this_thread::yield();
    }
    starts.fetch_add(started, std::memory_order_relaxed);
  }
  static constexpr unsigned SPINS_BEFORE_YIELD = 256;

  bool claim_one(std::uint64_t& started) {
    std::size_t i = claimed.load(std::memory_order_relaxed);
    while (i < published.load(std::memory_order_acquire)) {
      if (claimed.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) {
        if (auto control = writers[i].lock()) {
          start_writer_here(control);
          ++started;
        }
        return true;
      }
    }
    return false;
  }

  std::vector<std::weak_ptr<WriterControl>> writers;
  std::atomic<std::size_t> published{0};
  std::atomic<std::size_t> claimed{0};
  std::atomic<bool> closed{false};
  bool helpers_posted = false;  // pushing thread only
};

FanOutScope::FanOutScope(std::size_t sockets) {
  // A fan-out no wider than the runtime gains nothing from helpers.
  if (sockets <= RELAY_THREADS || open_fan_out) return;
  job_ = std::make_shared<FanOutJob>(sockets);
  open_fan_out = job_.get();
}

FanOutScope::~FanOutScope() {
  if (!job_) return;
  open_fan_out = nullptr;
  job_->close();
  if (job_->helpers_posted) closed_fan_out = std::move(job_);
}

void help_fan_out() {
  if (!closed_fan_out) return;
  const std::shared_ptr<FanOutJob> job = std::move(closed_fan_out);
  job->help(sender_starts);
}

bool fan_out_take(const std::weak_ptr<WriterControl>& writer) {
  return open_fan_out && open_fan_out->add(writer);
}

FanOutStarts fan_out_starts() {
  return {helper_starts.load(std::memory_order_relaxed),
          sender_starts.load(std::memory_order_relaxed)};
}

}  // namespace kelmo
