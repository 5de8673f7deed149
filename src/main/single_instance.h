// One running instance per user: the first start holds a lock file and listens on a local
// socket named after the application identifier and the user; a later start hands its
// arguments and current folder to that socket and ends. A lock or socket left behind by a
// killed instance is taken over.
//
// Both live in a folder that only this user can enter, so no other user can make them first
// or reach them: the user's runtime folder ($XDG_RUNTIME_DIR), else ~/.local/state/<identifier>.
// A folder, lock or socket of another user fails the start instead, and both ends of a
// hand-over make sure the other side runs as the same user.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLocalServer>
#include <QLockFile>

#include "server/startup.h"

namespace kelmo {

// The names the identifier gives the instance's objects: the lock file and the listening
// socket.
inline constexpr const char* SINGLE_INSTANCE_MUTEX_SUFFIX = "-sim";
inline constexpr const char* SINGLE_INSTANCE_WINDOW_SUFFIX = "-siw";

inline constexpr std::chrono::milliseconds FIND_INSTANCE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT{10000};

// The longest socket path that Qt's local sockets take: sockaddr_un holds 108 bytes, of which
// Qt keeps two back (a 107-byte path fails as "Name error").
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = 106;

// The folder of the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute path, else
// .local/state/<identifier> in the home folder, made if missing. None, with `error` set, when
// it cannot be made or is not a folder of this user closed to everyone else.
std::optional<std::string> instance_folder(const std::string& identifier, const EnvReader& env,
                                           std::string& error);

class SingleInstance {
 public:
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Outcome { First, HandedOver, Failed };

  explicit SingleInstance(const std::string& identifier, EnvReader env = process_env);
  ~SingleInstance();

  // As the first instance, keeps the lock and the socket for this object's life and calls
  // `callback` on the main thread for each later start. `error` explains a failure.
  Outcome claim(const std::vector<std::string>& args, const std::string& cwd, Callback callback,
                std::string& error);

 private:
  Outcome hand_over(const std::vector<std::string>& args, const std::string& cwd,
                    std::string& error);
  void accept();

  std::string identifier_;
  EnvReader env_;
  std::string lock_path_;
  QString socket_path_;
  Callback callback_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace kelmo
