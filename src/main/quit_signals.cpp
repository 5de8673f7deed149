#include "main/quit_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace kelmo {

namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The write end, for the handler; -1 while no object listens.
volatile std::sig_atomic_t signal_fd = -1;

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 'q';
  // A full pair already holds a byte the main thread has yet to read: nothing is lost.
  [[maybe_unused]] const ssize_t n = ::write(signal_fd, &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;  // the signals keep their default actions
  }
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char bytes[64];
    while (::read(fds_[0], bytes, sizeof bytes) > 0) {
    }
    quit_();
  });
  signal_fd = fds_[1];
  struct sigaction action = {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(QUIT_SIGNALS); ++i)
    ::sigaction(QUIT_SIGNALS[i], &action, &earlier_[i]);
}

QuitSignals::~QuitSignals() {
  if (fds_[0] < 0) return;
  for (std::size_t i = 0; i < std::size(QUIT_SIGNALS); ++i)
    ::sigaction(QUIT_SIGNALS[i], &earlier_[i], nullptr);
  signal_fd = -1;
  notifier_.reset();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace kelmo
