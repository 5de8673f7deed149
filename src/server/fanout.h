// The fan-out: one frame queued for many sockets under the hub lock. While a `FanOutScope` is
// open on a thread, the writers that this thread's pushes wake are started by a few handlers
// on other runtime threads, which take them one by one as they are queued, and then by this
// thread itself once it lets go of the hub lock (`Hub::Guard` calls `help_fan_out`). A fan-out
// handed to one handler per socket costs the sending thread a post and often a thread wake-up
// per socket; here it costs a few, and every thread writes until all are started. Small
// fan-outs, and queues without a socket writer, wake their writers one by one, as outside a
// fan-out.
// Thread safety: a scope and `help_fan_out` act on the calling thread's fan-out alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelmo {

struct FanOutJob;
struct WriterControl;

class FanOutScope {
 public:
  // `sockets`: at most how many writers the fan-out may start.
  explicit FanOutScope(std::size_t sockets);
  ~FanOutScope();
  FanOutScope(const FanOutScope&) = delete;
  FanOutScope& operator=(const FanOutScope&) = delete;

 private:
  std::shared_ptr<FanOutJob> job_;
};

// Starts, on this thread, the writers of the last fan-out this thread closed that no other
// thread has started yet. Call with no lock held.
void help_fan_out();

// A writer's wake-up from a push on this thread: true when this thread's open fan-out takes
// the writer to start; false when none is open or it cannot take this writer, which the
// caller then wakes itself.
bool fan_out_take(const std::weak_ptr<WriterControl>& writer);

// How many writers the fan-outs have started so far in this process, by who started them: the
// helpers on the runtime's other threads, and the sending threads once they let go of the hub
// lock. Read by tests; added once per helping pass (a few per fan-out), not once per writer.
struct FanOutStarts {
  std::uint64_t by_helpers = 0;
  std::uint64_t by_senders = 0;
};
FanOutStarts fan_out_starts();

}  // namespace kelmo
