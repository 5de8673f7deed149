// The fan-out: the writers of one frame queued for many sockets under the hub lock are started
// by several runtime threads at once, instead of one wake-up per socket. A broadcast opens a
// `FanOutScope` around its pushes (`dispatch_drop`), a socket writer's wake-up offers itself to
// the open scope (`fan_out_take`), and the hub's guard calls `help_fan_out` once the lock is
// free. It decides who starts a writer, never what a socket is sent or in which order. Fan-outs
// no wider than the runtime, and writers off the runtime's strands, are woken one by one.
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
