// The rule for a private folder, on real folders. Root passes every permission check, so
// "another user" is a folder given to nobody.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "main/private_folder.h"
#include "support/temp_folder.h"

namespace kelmo {
// Run once at the start of the next realpath() of the program under test: the moment between
// the first look at a folder and its resolution, when another user may change a link above it.
std::function<void()> before_realpath;
}  // namespace kelmo

// The test program's own realpath, which the linker takes before the C library's: it runs
// `before_realpath`, then the library's.
extern "C" char* realpath(const char* __restrict path, char* __restrict resolved) noexcept {
  using Real = char* (*)(const char*, char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "realpath"));
  if (kelmo::before_realpath) std::exchange(kelmo::before_realpath, nullptr)();
  return real(path, resolved);
}

namespace kelmo {
namespace {

namespace fs = std::filesystem;
using kelmo::testing::TempFolder;

constexpr uid_t NOBODY = 65534;

// Adds the access ACL `entries` to the folder at `path`, as a user would.
void add_acl(const std::string& path, const std::string& entries) {
  const std::string command = "setfacl -m " + entries + " " + path;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// What `command` writes to its standard output.
std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
    ::pclose(pipe);
  }
  return text;
}

// An account made for the test under a name that the usual rules for names refuse, removed
// afterwards.
struct OddAccount {
  std::string name;
  uid_t uid = 0;
  explicit OddAccount(std::string odd_name) : name(std::move(odd_name)) {
    const std::string command = "useradd --badname -M -N -s /usr/sbin/nologin '" + name + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    if (const passwd* entry = ::getpwnam(name.c_str())) uid = entry->pw_uid;
  }
  ~OddAccount() {
    const std::string command = "userdel '" + name + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST(PrivateFolder, OnlyAFolderOfThisUserClosedToOthers) {
  TempFolder temp("private-folder");
  const std::string good = temp.folder("good", 0700);
  fs::create_directory_symlink(good, temp.path / "link");
  std::ofstream(temp.path / "file") << "x";
  const std::string link = (temp.path / "link").string();
  const std::string file = (temp.path / "file").string();
  const std::string missing = (temp.path / "missing").string();
  struct Case {
    std::string folder;
    std::string error;  // empty: the folder is taken, as its real path
  };
  std::vector<Case> cases = {
      {good, ""},
      {good + "/", ""},
      {good + "///", ""},
      {temp.folder("open", 0777), "la carpeta " + (temp.path / "open").string() +
                                      " está abierta a otros usuarios (modo 0777)"},
      {temp.folder("group", 0750), "la carpeta " + (temp.path / "group").string() +
                                       " está abierta a otros usuarios (modo 0750)"},
      {temp.folder("enter", 0701), "la carpeta " + (temp.path / "enter").string() +
                                       " está abierta a otros usuarios (modo 0701)"},
      {link, "la carpeta " + link + " es un enlace simbólico"},
      // A trailing slash would make lstat follow the link.
      {link + "/", "la carpeta " + link + " es un enlace simbólico"},
      {link + "//", "la carpeta " + link + " es un enlace simbólico"},
      {link + "/.", "la ruta de la carpeta " + link + "/. contiene «//», «.» o «..»"},
      {good + "/../good",
       "la ruta de la carpeta " + good + "/../good contiene «//», «.» o «..»"},
      {temp.path.string() + "//good", "la ruta de la carpeta " + temp.path.string() +
                                          "//good contiene «//», «.» o «..»"},
      {file, file + " no es una carpeta"},
      {missing, "no se puede usar la carpeta " + missing + ": No such file or directory"},
  };
  if (::geteuid() == 0)
    cases.push_back({temp.folder("theirs", 0700, NOBODY),
                     "la carpeta " + (temp.path / "theirs").string() + " es de otro usuario"});
  for (const Case& c : cases) {
    std::string error;
    auto folder = private_folder(c.folder, error);
    if (c.error.empty()) {
      EXPECT_EQ(folder, fs::canonical(c.folder).string());
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(folder, std::nullopt) << c.folder;
      EXPECT_EQ(error, c.error);
    }
  }
}

// Each folder above the runtime folder, up to /, must be one that only root and the user can
// change, or someone else could swap the folder for one of theirs after the check.
TEST(PrivateFolder, EveryFolderAboveIsOneOnlyRootOrTheUserCanChange) {
  TempFolder temp("private-folder");
  // A private "run" folder inside a folder `name` of `mode`, owned by `owner` and `group`.
  auto run_inside = [&](const std::string& name, mode_t mode, uid_t owner = ::geteuid(),
                        gid_t group = ::getegid()) {
    const std::string above = temp.folder(name, 0700);
    const std::string run = above + "/run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    EXPECT_EQ(::chown(above.c_str(), owner, group), 0);
    ::chmod(above.c_str(), mode);
    return std::pair{above, run};
  };
  const std::string real = fs::canonical(temp.path).string();
  struct Case {
    std::string folder;
    std::string error;  // empty: taken, as its real path
  };
  std::vector<Case> cases;
  {
    auto [above, run] = run_inside("open", 0777);
    cases.push_back({run, "otros usuarios pueden escribir en la carpeta " + real +
                              "/open, por encima de " + real + "/open/run (modo 0777)"});
  }
  {
    auto [above, run] = run_inside("own-group", 0775);
    cases.push_back({run, ""});  // the user's own primary group
  }
  {
    auto [above, run] = run_inside("sticky", 01777);
    cases.push_back({run, ""});
  }
  {
    // A linked folder above is judged by where it leads.
    auto [above, run] = run_inside("target", 0755);
    fs::create_directory_symlink(above, temp.path / "alias");
    cases.push_back({(temp.path / "alias" / "run").string(), ""});
  }
  // With an ACL, the group bits are its mask: within it, each entry says who may write. The
  // reason names the first entry that does, byte for byte as getfacl prints it; a name where
  // there is one.
  const std::string nobody = std::to_string(NOBODY);
  const std::string user = std::to_string(::geteuid());
  const std::string unnamed = "4000000";
  const auto with_acl = [&](const std::string& name, mode_t mode, const std::string& entries,
                            const std::string& shown, gid_t group = ::getegid()) {
    auto [above, run] = run_inside(name, mode, ::geteuid(), group);
    add_acl(above, entries);
    if (const std::size_t acl = shown.find("ACL "); acl != std::string::npos) {
      const std::string listed = "\n" + output_of("getfacl --omit-header --absolute-names " + above);
      EXPECT_NE(listed.find("\n" + shown.substr(acl + 4) + "\n"), std::string::npos) << listed;
    }
    const std::string folder = real + "/" + name;
    return Case{run, shown.empty() ? "" : "otros usuarios pueden escribir en la carpeta " + folder +
                                               ", por encima de " + folder + "/run (modo " + shown +
                                               ")"};
  };
  cases.push_back(with_acl("acl-user", 0755, "u:" + nobody + ":rwx", "0775, ACL user:nobody:rwx"));
  cases.push_back(with_acl("acl-user-unnamed", 0755, "u:" + unnamed + ":-w-",
                           "0775, ACL user:" + unnamed + ":-w-"));
  cases.push_back(with_acl("acl-group", 0755, "g:users:rwx", "0775, ACL group:users:rwx"));
  cases.push_back(with_acl("acl-group-unnamed", 0750, "g:" + unnamed + ":rw-",
                           "0770, ACL group:" + unnamed + ":rw-"));
  // Entries in the ACL's order, not in the order setfacl was given them.
  cases.push_back(with_acl("acl-first", 0755, "g:users:rwx,u:0:rwx,u:" + nobody + ":rwx",
                           "0775, ACL user:nobody:rwx"));
  cases.push_back(with_acl("acl-masked", 0755, "u:" + nobody + ":rwx,m::r-x", ""));
  cases.push_back(with_acl("acl-user-and-root", 0755, "u:" + user + ":rwx,u:0:rwx", ""));
  cases.push_back(with_acl("acl-sticky", 01755, "u:" + nobody + ":rwx", ""));
  std::optional<OddAccount> backslash;
  if (::geteuid() == 0) {
    // A backslash in a name, which getfacl doubles.
    backslash.emplace("crx\\bs" + std::to_string(::getpid()));
    cases.push_back(with_acl("acl-user-backslash", 0755, "u:" + std::to_string(backslash->uid) + ":rwx",
                             "0775, ACL user:crx\\\\bs" + std::to_string(::getpid()) + ":rwx"));
    // The owning group by its own entry, not by the mask that the mode shows.
    cases.push_back(with_acl("acl-other-group-reads", 0755, "u:0:rwx", "", NOBODY));
    cases.push_back(with_acl("acl-other-group-writes", 0755, "g::rwx,u:0:rwx",
                             "0775, ACL group::rwx", NOBODY));
    auto [shared, shared_run] = run_inside("shared-group", 0775, ::geteuid(), NOBODY);
    cases.push_back({shared_run, "otros usuarios pueden escribir en la carpeta " + real +
                                     "/shared-group, por encima de " + real +
                                     "/shared-group/run (modo 0775)"});
    auto [theirs, theirs_run] = run_inside("theirs", 0755, NOBODY, NOBODY);
    cases.push_back({theirs_run, "la carpeta " + real + "/theirs, por encima de " + real +
                                     "/theirs/run, es de otro usuario"});
    auto [theirs_sticky, theirs_sticky_run] = run_inside("theirs-sticky", 01777, NOBODY, NOBODY);
    cases.push_back({theirs_sticky_run, "la carpeta " + real + "/theirs-sticky, por encima de " +
                                            real + "/theirs-sticky/run, es de otro usuario"});
  }
  for (const Case& c : cases) {
    std::string error;
    auto folder = private_folder(c.folder, error);
    if (c.error.empty()) {
      EXPECT_EQ(folder, fs::canonical(c.folder).string()) << error;
    } else {
      EXPECT_EQ(folder, std::nullopt) << c.folder;
      EXPECT_EQ(error, c.error);
    }
  }

}

// A link above the folder, changed between the first look and the resolution, leads elsewhere:
// the folder it leads to is judged as well, and must be the folder first looked at.
TEST(PrivateFolder, TheRealPathIsTheFolderFirstLookedAt) {
  TempFolder temp("private-folder");
  const std::string real = fs::canonical(temp.path).string();
  temp.folder("mine", 0755);
  temp.folder("mine/run", 0700);
  temp.folder("elsewhere", 0755);
  temp.folder("elsewhere/run", 0700);
  // A shared folder as /tmp is, and a folder in it of another user's (as root) or open to all.
  temp.folder("shared", 01777);
  const bool root = ::geteuid() == 0;
  temp.folder("shared/run", 0777, root ? NOBODY : ::geteuid());
  const fs::path link = temp.path / "link";
  const std::string folder = (link / "run").string();
  struct Case {
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"elsewhere", "la carpeta " + folder + " cambió mientras se comprobaba"},
      {"shared", "la carpeta " + real + "/shared/run " +
                     (root ? "es de otro usuario" : "está abierta a otros usuarios (modo 0777)")},
  };
  for (const Case& c : cases) {
    fs::create_directory_symlink(temp.path / "mine", link);
    before_realpath = [&] {
      fs::remove(link);
      fs::create_directory_symlink(temp.path / c.target, link);
    };
    std::string error;
    EXPECT_EQ(private_folder(folder, error),
              std::nullopt) << c.target;
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(before_realpath) << "realpath was not called";
    before_realpath = nullptr;
    fs::remove(link);
  }
}

}  // namespace
}  // namespace kelmo
