// A fresh folder under the temporary folder for one test, removed with everything in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kelmo::testing {

struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const std::string& prefix = "kelmo-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  // A folder of `mode` inside, owned by `owner` (user and group).
  std::string folder(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) const {
    const std::filesystem::path made = path / name;
    std::filesystem::create_directory(made);
    ::chmod(made.c_str(), mode);
    if (owner != ::geteuid()) { EXPECT_EQ(::chown(made.c_str(), owner, owner), 0); }
    return made.string();
  }
};

}  // namespace kelmo::testing
