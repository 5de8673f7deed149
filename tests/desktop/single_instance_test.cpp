// The folder of the single-instance lock and socket, and the socket path's limit, on real
// folders. Root passes every permission check, so "another user" is a folder given to nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <map>

#include "main/single_instance.h"

namespace kelmo {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;
const std::string IDENTIFIER = "test.kelmo";

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "single-instance-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  // A folder of `mode` inside, owned by `owner`.
  std::string folder(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) const {
    const fs::path made = path / name;
    fs::create_directory(made);
    ::chmod(made.c_str(), mode);
    if (owner != ::geteuid()) EXPECT_EQ(::chown(made.c_str(), owner, owner), 0);
    return made.string();
  }
};

mode_t mode_of(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(InstanceFolder, TheRuntimeFolderOnlyWhenItIsAFolderOfThisUserClosedToOthers) {
  TempFolder temp;
  const std::string good = temp.folder("good", 0700);
  fs::create_directory_symlink(good, temp.path / "link");
  std::ofstream(temp.path / "file") << "x";
  const std::string link = (temp.path / "link").string();
  const std::string file = (temp.path / "file").string();
  const std::string missing = (temp.path / "missing").string();
  struct Case {
    std::string folder;
    std::string error;  // empty: the folder is taken
  };
  std::vector<Case> cases = {
      {good, ""},
      {good + "/", ""},
      {temp.folder("open", 0777), "la carpeta " + (temp.path / "open").string() +
                                      " está abierta a otros usuarios (modo 0777)"},
      {temp.folder("group", 0750), "la carpeta " + (temp.path / "group").string() +
                                       " está abierta a otros usuarios (modo 0750)"},
      {temp.folder("enter", 0701), "la carpeta " + (temp.path / "enter").string() +
                                       " está abierta a otros usuarios (modo 0701)"},
      {link, "la carpeta " + link + " es un enlace simbólico"},
      {file, file + " no es una carpeta"},
      {missing, "no se puede usar la carpeta " + missing + ": No such file or directory"},
  };
  if (::geteuid() == 0)
    cases.push_back({temp.folder("theirs", 0700, NOBODY),
                     "la carpeta " + (temp.path / "theirs").string() + " es de otro usuario"});
  for (const Case& c : cases) {
    std::string error;
    auto folder = instance_folder(IDENTIFIER, env_of({{"XDG_RUNTIME_DIR", c.folder}}), error);
    if (c.error.empty()) {
      EXPECT_EQ(folder, c.folder);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(folder, std::nullopt) << c.folder;
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(InstanceFolder, WithoutARuntimeFolderAFolderOfItsOwnInTheHomeFolder) {
  TempFolder temp;
  const std::string home = temp.folder("home", 0755);
  const std::string expected = home + "/.local/state/" + IDENTIFIER;
  // Unset, empty and relative runtime folders alike; the second call finds it made.
  for (const auto& env : {env_of({{"HOME", home}}), env_of({{"HOME", home}, {"XDG_RUNTIME_DIR", ""}}),
                          env_of({{"HOME", home}, {"XDG_RUNTIME_DIR", "run"}})}) {
    std::string error;
    EXPECT_EQ(instance_folder(IDENTIFIER, env, error), expected) << error;
  }
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_EQ(mode_of(home + "/.local/state"), 0700u);

  // One that is not closed to others is refused, not mended.
  ::chmod(expected.c_str(), 0755);
  std::string error;
  EXPECT_EQ(instance_folder(IDENTIFIER, env_of({{"HOME", home}}), error), std::nullopt);
  EXPECT_EQ(error, "la carpeta " + expected + " está abierta a otros usuarios (modo 0755)");
  EXPECT_EQ(mode_of(expected), 0755u);
  if (::geteuid() == 0) {
    ::chmod(expected.c_str(), 0700);
    ASSERT_EQ(::chown(expected.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(instance_folder(IDENTIFIER, env_of({{"HOME", home}}), error), std::nullopt);
    EXPECT_EQ(error, "la carpeta " + expected + " es de otro usuario");
  }

  // A home folder that cannot hold it.
  const std::string no_home = (temp.path / "no-home").string();
  EXPECT_EQ(instance_folder(IDENTIFIER, env_of({{"HOME", no_home}}), error), std::nullopt);
  EXPECT_EQ(error, "no se puede crear la carpeta " + no_home + "/.local: No such file or directory");
}

TEST(SingleInstance, ASocketPathOverTheLimitFailsTheStart) {
  int argc = 1;
  char arg0[] = "single_instance_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  TempFolder temp;
  const std::string socket_name = IDENTIFIER + "-siw-" + std::to_string(::geteuid());
  // A runtime folder whose socket path is `bytes` long.
  auto runtime_for = [&](std::size_t bytes) {
    const std::size_t name = bytes - temp.path.string().size() - 2 - socket_name.size();
    return temp.folder(std::string(name, 'r'), 0700);
  };

  const std::string fits = runtime_for(MAX_SOCKET_PATH_BYTES);
  {
    SingleInstance instance(IDENTIFIER, env_of({{"XDG_RUNTIME_DIR", fits}}));
    std::string error;
    EXPECT_EQ(instance.claim({}, "/", nullptr, error), SingleInstance::Outcome::First) << error;
    EXPECT_TRUE(fs::is_socket(fits + "/" + socket_name));
    EXPECT_TRUE(fs::is_regular_file(fits + "/" + IDENTIFIER + "-sim-" + std::to_string(::geteuid()) +
                                    ".lock"));
  }
  EXPECT_FALSE(fs::exists(fits + "/" + socket_name));

  const std::string too_long = runtime_for(MAX_SOCKET_PATH_BYTES + 1);
  SingleInstance instance(IDENTIFIER, env_of({{"XDG_RUNTIME_DIR", too_long}}));
  std::string error;
  EXPECT_EQ(instance.claim({}, "/", nullptr, error), SingleInstance::Outcome::Failed);
  EXPECT_EQ(error, "la ruta " + too_long + "/" + socket_name +
                       " es demasiado larga para un socket local (más de 106 bytes)");
  EXPECT_TRUE(fs::is_empty(too_long));
}

}  // namespace
}  // namespace kelmo
