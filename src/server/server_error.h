// Why the relay could not start: an optional text behind its own lock, written by the server
// when its listener cannot be set up, read by the tray updater, the window's `server_error`
// command and kelmo-relay's exit.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kelmo {

class ServerError {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace kelmo
