// One running instance per user: the first start holds a lock file and listens on a local
// socket named after the application identifier and the user; a later start hands its
// arguments and current folder to that socket and ends. A lock or socket left behind by a
// killed instance is taken over.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLocalServer>
#include <QLockFile>

namespace kelmo {

// The names the identifier gives the instance's objects: the lock file and the listening
// socket.
inline constexpr const char* SINGLE_INSTANCE_MUTEX_SUFFIX = "-sim";
inline constexpr const char* SINGLE_INSTANCE_WINDOW_SUFFIX = "-siw";

inline constexpr std::chrono::milliseconds FIND_INSTANCE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT{10000};

class SingleInstance {
 public:
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Outcome { First, HandedOver, Failed };

  explicit SingleInstance(const std::string& identifier);
  ~SingleInstance();

  // As the first instance, keeps the lock and the socket for this object's life and calls
  // `callback` on the main thread for each later start. `error` explains a failure.
  Outcome claim(const std::vector<std::string>& args, const std::string& cwd, Callback callback,
                std::string& error);

 private:
  void hand_over(const std::vector<std::string>& args, const std::string& cwd);
  void accept();

  std::string lock_path_;
  QString server_name_;
  Callback callback_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace kelmo
