#include "main/quit_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace kelmo {

namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may run on any thread (the configuration's, Qt's, the relay's), so both are
// atomics that need no lock, which a handler may touch.
std::atomic<bool> quit_noted{false};
std::atomic<int> signal_fd{-1};  // the pair's write end, for the handler
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

int read_fd = -1;
std::function<void()> quit_action;

void on_quit_signal(int) {
  const int saved = errno;
  quit_noted.store(true);
  const char byte = 'q';
  // A full pair already holds a byte the main thread has yet to read: nothing is lost.
  [[maybe_unused]] const ssize_t n = ::write(signal_fd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

void install_quit_signals() {
  if (read_fd >= 0) return;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
  read_fd = fds[0];
  signal_fd.store(fds[1]);
  struct sigaction action = {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : QUIT_SIGNALS) {
    struct sigaction earlier = {};
    if (::sigaction(signal, nullptr, &earlier) == 0 && earlier.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

bool quit_requested() { return quit_noted.load(); }

void listen_for_quit_signals() {
  static bool listening = false;
  if (listening || read_fd < 0 || !QCoreApplication::instance()) return;
  listening = true;
  // Owned by the Qt application, which lives as long as the process.
  auto* notifier =
      new QSocketNotifier(read_fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char bytes[64];
    while (::read(read_fd, bytes, sizeof bytes) > 0) {
    }
    if (quit_action) quit_action();
  });
}

void set_quit_action(std::function<void()> quit) { quit_action = std::move(quit); }

}  // namespace kelmo
