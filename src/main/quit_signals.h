// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, a terminal that closes) end the program as the
// tray's "quit" does, so its exit runs in the usual order instead of being cut off. The
// handler only writes a byte to a socket pair; a notifier on the main thread reads it and
// calls `quit` from the event loop. One object at a time; made and destroyed on the main
// thread.
#pragma once

#include <csignal>
#include <functional>
#include <memory>

#include <QSocketNotifier>

namespace kelmo {

class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> quit);
  // Gives the signals back their earlier actions.
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> quit_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction earlier_[3] = {};
};

}  // namespace kelmo
