// One running instance per user: the first start holds a kernel lock (`flock`) on a lock file
// and listens on a local socket named after the application identifier and the user; a later
// start hands its arguments and current folder to that socket and ends. The lock ends with its
// process, so whatever a killed or crashed instance left in the file never blocks a start; a
// socket it left behind is removed by the next holder of the lock.
//
// Both live in a folder that only this user can enter, so no other user can make them first
// or reach them: the user's runtime folder ($XDG_RUNTIME_DIR), else ~/.local/state/<identifier>.
// Every folder above it must be one that only root or this user can change. A folder, lock or
// socket of another user fails the start instead, and both ends of a hand-over make sure the
// other side runs as the same user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLocalServer>

#include "server/startup.h"

namespace kelmo {

// The names the identifier gives the instance's objects: the lock file and the listening
// socket.
inline constexpr const char* SINGLE_INSTANCE_MUTEX_SUFFIX = "-sim";
inline constexpr const char* SINGLE_INSTANCE_WINDOW_SUFFIX = "-siw";

inline constexpr std::chrono::milliseconds FIND_INSTANCE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT{10000};
// A start's waits on the running instance look for a quit signal at least this often.
inline constexpr std::chrono::milliseconds QUIT_CHECK_INTERVAL{100};

// The longest socket path that Qt's local sockets take: sockaddr_un holds 108 bytes, of which
// Qt keeps two back (a 107-byte path fails as "Name error").
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = 106;

// A hand-over is one line of JSON of at most this many bytes, its newline included.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;

// The folder of the lock and the socket, as its real path: $XDG_RUNTIME_DIR when it is an
// absolute path, else .local/state/<identifier> in the home folder, made if missing. None, with
// `error` set, when it cannot be made or is not private to this user (private_folder.h).
std::optional<std::string> instance_folder(const std::string& identifier, const EnvReader& env,
                                           std::string& error);

class SingleInstance {
 public:
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // HandedOver: the running instance took this start's arguments. NoOneAnswered: the lock
  // stayed held the whole search, but no instance took them in time (one that locks without
  // listening, or one too busy to answer); this start ends all the same. Quit: a signal to end
  // came while starting; this start ends without listening.
  enum class Outcome { First, HandedOver, NoOneAnswered, Quit, Failed };

  explicit SingleInstance(const std::string& identifier, EnvReader env = process_env);
  ~SingleInstance();

  // As the first instance, keeps the lock and the socket for this object's life and calls
  // `callback` on the main thread for each later start. `error` explains a failure.
  Outcome claim(const std::vector<std::string>& args, const std::string& cwd, Callback callback,
                std::string& error);

  // The instance is ending: from now on each later start is cut off unanswered, so that it
  // goes on looking and takes the place of this one once it has gone. The socket stays until
  // this object goes: a start that found none while the lock is held would give up. A quit
  // signal does the same by itself. Any thread.
  void stop_answering() { ending_ = true; }

 private:
  enum class Lock { Taken, Held, Failed };

  Lock take_lock(std::string& error);
  // None when the lock came free while looking for the running instance: it is ours now.
  std::optional<Outcome> hand_over(const std::vector<std::string>& args, const std::string& cwd,
                                   std::string& error);
  Outcome listen(Callback callback, std::string& error);
  void accept();
  bool ending() const;

  std::string identifier_;
  EnvReader env_;
  std::string lock_path_;
  QString socket_path_;
  Callback callback_;
  int lock_fd_ = -1;
  std::unique_ptr<QLocalServer> server_;
  std::atomic<bool> ending_{false};
};

}  // namespace kelmo
