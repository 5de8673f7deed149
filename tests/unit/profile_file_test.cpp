/*
 * Tests the profile file from text to disk. saved_profiles_text writes a fixed pretty form,
 * parse_profiles_text accepts an array of object or array entries and rejects the whole text on
 * any bad entry, and load_profiles reads a path. save_profiles writes a temporary file, flushes
 * it, renames it over the target and then flushes the folder. SaveCalls swaps the
 * profile_file_calls table for its lifetime to log those calls in order and to fail, shorten or
 * interrupt them. A file that did not load is renamed to profiles.json.bad-<digits> before the
 * first save writes, and the first save also removes temporary files of ended processes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "server/profile_file.h"
#include "server/startup.h"

namespace kelmo {
namespace {

namespace fs = std::filesystem;

// Each call makes a new folder under the system temp directory, named by a random 64-bit number,
// so cases do not share files.
fs::path temp_folder() {
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path dir = fs::temp_directory_path() / ("kelmo-profiles-" + std::to_string(rng()));
  fs::create_directories(dir);
  return dir;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// `levels` nested arrays around nothing.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Records a failure when the text is rejected and then returns an empty list, so the caller's own
// checks still run.
std::vector<Profile> loaded_or_none(std::string_view text) {
  auto profiles = parse_profiles_text(text);
  EXPECT_TRUE(profiles) << text;
  return profiles.value_or(std::vector<Profile>{});
}

// Sets every field the file writes to fixed values; connected and legacy keep their defaults.
Profile sample(std::string id, std::string name) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.version = "2.0.1";
  p.since = 1700000000123;
  p.received = 7;
  p.avg_ms = 120;
  return p;
}

TEST(ProfileFile, WritesTheExactPrettyForm) {
  Profile legacy = sample("legacy-1-1", "Chrome #1");
  legacy.legacy = true;
  Profile connected = sample("abcdefgh", "Perfil 1");
  connected.connected = true;
  // Keys come out sorted with two-space indents, the legacy profile is dropped and connected is
  // not written, while the others keep the given order.
  EXPECT_EQ(saved_profiles_text({connected, legacy, sample("zz-profile_2", "Ana")}),
            "[\n"
            "  {\n"
            "    \"avgMs\": 120,\n"
            "    \"id\": \"abcdefgh\",\n"
            "    \"name\": \"Perfil 1\",\n"
            "    \"received\": 7,\n"
            "    \"since\": 1700000000123,\n"
            "    \"version\": \"2.0.1\"\n"
            "  },\n"
            "  {\n"
            "    \"avgMs\": 120,\n"
            "    \"id\": \"zz-profile_2\",\n"
            "    \"name\": \"Ana\",\n"
            "    \"received\": 7,\n"
            "    \"since\": 1700000000123,\n"
            "    \"version\": \"2.0.1\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(saved_profiles_text({}), "[]");
  // A list of only legacy profiles writes the same empty array as no profiles.
  EXPECT_EQ(saved_profiles_text({legacy}), "[]");
}

TEST(ProfileFile, OddNamesRoundTripWithShortEscapesAndRawUtf8) {
  const std::string name = "Ana \"la\" \\ \x01\x1f\b\t\n\f\r é 😀";
  HubState state;
  state.profiles_path = temp_folder() / "new" / "deeper" / "profiles.json";  // folder is created
  state.profiles = {sample("abcdefgh", name)};
  save_profiles(state);

  const std::string text = read_all(state.profiles_path);
  EXPECT_NE(text.find(R"("name": "Ana \"la\" \\ \u0001\u001f\b\t\n\f\r é 😀")"), std::string::npos)
      << text;
  // since and avgMs are checked as well, so the numbers survive the write and read along with the
  // odd name.
  auto loaded = load_profiles(state.profiles_path).profiles;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, name);
  EXPECT_EQ(loaded[0].avg_ms, 120u);
  EXPECT_EQ(loaded[0].since, 1700000000123u);
}

TEST(ProfileFile, AcceptedShapesAndDefaults) {
  // Object entries ignore unknown keys of any shape, even repeated keys inside them, and read
  // connected and legacy as false even when true. Array entries give id and name, then version,
  // two booleans, since, received and avgMs; a two-item array leaves the rest at defaults, and
  // avgMs takes the largest 64-bit value.
  auto got = loaded_or_none(
      " \t\r\n[{\"name\":\"A\",\"id\":\"aaaaaaaa\",\"connected\":true,\"legacy\":true,"
      "\"extra\":{\"deep\":[1,{\"k\":null,\"k\":1}]},\"x\":1.5e3},"
      "[\"bbbbbbbb\",\"B\"],"
      "[\"cccccccc\",\"C\",\"1.0\",false,true,5,6,18446744073709551615]]\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "aaaaaaaa");
  EXPECT_FALSE(got[0].connected);
  EXPECT_FALSE(got[0].legacy);
  EXPECT_EQ(got[0].version, "");
  EXPECT_EQ(got[1].name, "B");
  EXPECT_EQ(got[1].received, 0u);
  EXPECT_EQ(got[2].version, "1.0");
  EXPECT_EQ(got[2].since, 5u);
  EXPECT_EQ(got[2].received, 6u);
  EXPECT_EQ(got[2].avg_ms, 18446744073709551615u);
  ASSERT_TRUE(parse_profiles_text("[]"));
  EXPECT_TRUE(parse_profiles_text("[]")->empty());
  // An extra value nested up to the depth limit (the outer array and the entry count).
  EXPECT_EQ(loaded_or_none("[{\"id\":\"aaaaaaaa\",\"name\":\"A\",\"x\":" + nested(254) + "}]").size(), 1u);

  // Duplicate ids stay; the extra key is gone at the next save.
  auto dup = loaded_or_none(R"([{"id":"same-id1","name":"x","zz":1},{"id":"same-id1","name":"y"}])");
  ASSERT_EQ(dup.size(), 2u);
  // Unknown keys are not kept on the profile, so the next save writes only the known fields.
  EXPECT_EQ(saved_profiles_text(dup).find("zz"), std::string::npos);
}

TEST(ProfileFile, EveryRejectedShapeGivesAnEmptyList) {
  const std::string good = R"({"id":"aaaaaaaa","name":"A"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"white space only", " \n\t"},
      {"not an array", good},
      {"missing name", R"([{"id":"aaaaaaaa"}])"},
      {"missing id", R"([{"name":"A"}])"},
      {"one good, one bad", "[" + good + R"(,{"name":"B"}])"},
      {"trailing comma", "[" + good + ",]"},
      {"byte-order mark", "\xEF\xBB\xBF[" + good + "]"},
      {"text after the array", "[" + good + "] x"},
      {"second array after", "[" + good + "][]"},
      {"repeated known key", R"([{"id":"aaaaaaaa","name":"A","name":"B"}])"},
      {"repeated other key", R"([{"id":"aaaaaaaa","name":"A","x":1,"x":2}])"},
      {"null name", R"([{"id":"aaaaaaaa","name":null}])"},
      {"null version", R"([{"id":"aaaaaaaa","name":"A","version":null}])"},
      {"numeric id", R"([{"id":12345678,"name":"A"}])"},
      {"string flag", R"([{"id":"aaaaaaaa","name":"A","legacy":"no"}])"},
      {"null since", R"([{"id":"aaaaaaaa","name":"A","since":null}])"},
      {"negative since", R"([{"id":"aaaaaaaa","name":"A","since":-1}])"},
      {"fraction received", R"([{"id":"aaaaaaaa","name":"A","received":1.5}])"},
      {"exponent avgMs", R"([{"id":"aaaaaaaa","name":"A","avgMs":1e3}])"},
      {"whole fraction avgMs", R"([{"id":"aaaaaaaa","name":"A","avgMs":2.0}])"},
      {"past 64 bits", R"([{"id":"aaaaaaaa","name":"A","since":18446744073709551616}])"},
      {"array of one", R"([["aaaaaaaa"]])"},
      {"array of nine", R"([["a","A","",false,false,0,0,0,0]])"},
      {"entry is a string", R"(["aaaaaaaa"])"},
      {"invalid UTF-8", "[{\"id\":\"aaaaaaaa\",\"name\":\"\xC3\x28\"}]"},
      {"bad JSON in an extra value", R"([{"id":"aaaaaaaa","name":"A","x":[1,}])"},
      {"extra value one level too deep", "[{\"id\":\"aaaaaaaa\",\"name\":\"A\",\"x\":" + nested(255) + "}]"},
  };
  // Each case must reject the whole text, and one bad entry among good ones is enough. For depth,
  // the outer array, the entry object and nested(255) make 257 levels, one past the 256 reached
  // with nested(254) in the accepted test.
  for (const auto& [what, text] : cases) EXPECT_FALSE(parse_profiles_text(text)) << what;
}

TEST(ProfileFile, MissingOrFolderPathLoadsNothing) {
  const fs::path dir = temp_folder();
  for (const fs::path& path : {dir / "profiles.json", dir}) {
    const LoadedProfiles loaded = load_profiles(path);
    EXPECT_TRUE(loaded.profiles.empty());
    EXPECT_FALSE(loaded.unread_file);  // nothing a save could destroy
  }
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Stands in for the save's system calls while it lives, and logs them in order: "write file",
// "fdatasync file", "close file", "rename {from} {to}" (file names only), "fsync folder",
// "close folder". The first call whose entry starts with `fail` fails with `fail_errno`.
class SaveCalls {
 public:
  // Remembers the real table for forwarding and for the destructor; current_ lets the static
  // replacements find this instance, so only one SaveCalls may live at a time.
  SaveCalls() : real_(profile_file_calls) {
    current_ = this;
    profile_file_calls = {&SaveCalls::write, &SaveCalls::fdatasync, &SaveCalls::fsync,
                          &SaveCalls::close, &SaveCalls::rename};
  }
  ~SaveCalls() {
    profile_file_calls = real_;
    current_ = nullptr;
  }
  SaveCalls(const SaveCalls&) = delete;
  SaveCalls& operator=(const SaveCalls&) = delete;

  std::vector<std::string> log;
  std::string fail;
  int fail_errno = EIO;
  std::size_t most_per_write = SIZE_MAX;
  std::set<std::size_t> interrupted_writes;  // by their place among the writes, from 0

 private:
  // fstat on the descriptor tells the folder's fsync and close apart from the file's in the log.
  static std::string kind(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "folder" : "file";
  }
  // Logs the call; true when it is to fail, with errno set.
  static bool fails(std::string entry) {
    SaveCalls& self = *current_;
    self.log.push_back(entry);
    // fail is cleared on its first match, so only one call fails per setting.
    if (self.fail.empty() || !entry.starts_with(self.fail)) return false;
    self.fail.clear();
    errno = self.fail_errno;
    return true;
  }
  static ssize_t write(int fd, const void* data, std::size_t size) {
    if (fails("write " + kind(fd))) return -1;
    // writes_ counts write calls that got past the failure check; an index listed in
    // interrupted_writes fails once with EINTR before any byte is written, and is then erased.
    if (current_->interrupted_writes.erase(current_->writes_++)) {
      errno = EINTR;
      return -1;
    }
    // most_per_write caps each real write, so the save must cope with short writes.
    return current_->real_.write(fd, data, std::min(size, current_->most_per_write));
  }
  static int fdatasync(int fd) { return fails("fdatasync " + kind(fd)) ? -1 : current_->real_.fdatasync(fd); }
  static int fsync(int fd) { return fails("fsync " + kind(fd)) ? -1 : current_->real_.fsync(fd); }
  static int close(int fd) {
    const bool failed = fails("close " + kind(fd));
    // The real close runs even when this one is made to fail and may change errno itself, so the
    // injected errno is saved and restored.
    const int saved = errno;
    const int result = current_->real_.close(fd);  // the descriptor goes even when close fails
    if (!failed) return result;
    errno = saved;
    return -1;
  }
  static int rename(const char* from, const char* to) {
    if (fails("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string()))
      return -1;
    return current_->real_.rename(from, to);
  }

  inline static SaveCalls* current_ = nullptr;
  ProfileFileCalls real_;
  std::size_t writes_ = 0;
};

// The name the tests expect for the save's temporary file beside profiles.json.
std::string temp_name() { return "profiles.json.tmp-" + std::to_string(::getpid()); }

// Consecutive writes as one entry, and how many writes there were.
std::pair<std::vector<std::string>, std::size_t> writes_folded(const std::vector<std::string>& log) {
  std::vector<std::string> folded;
  std::size_t writes = 0;
  for (const std::string& entry : log) {
    // writes++ is zero on the first write, so that one is always pushed, and later writes are
    // skipped while the last folded entry is a write: [write, write, write, fdatasync] folds to
    // [write, fdatasync] with 3 writes.
    if (entry == "write file" && writes++ && folded.back() == entry) continue;
    folded.push_back(entry);
  }
  return {folded, writes};
}

TEST(ProfileFile, SaveFlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  struct Case {
    const char* what;
    std::size_t most_per_write;
    std::set<std::size_t> interrupted;
  };
  const std::vector<Profile> profiles = {sample("aaaaaaaa", "A"), sample("bbbbbbbb", "B")};
  // The byte count of the saved text, used to predict how many writes a capped save needs.
  const std::size_t size = saved_profiles_text(profiles).size();
  // In the last case, index (size+6)/7+1 is one past the number of 7-byte chunks; after two
  // earlier interruptions only ceil(size/7)-1 chunks are written by then, so that write is still
  // reached.
  const std::vector<Case> cases = {
      {"one write", SIZE_MAX, {}},
      {"short writes", 7, {}},
      {"interrupted writes", SIZE_MAX, {0, 1}},
      {"short and interrupted writes", 7, {0, 3, (size + 6) / 7 + 1}},
  };
  // umask can only be read by setting it, so it is set to 0 and put back at once; the new file
  // should have 0666 without the masked bits.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = temp_folder();
    HubState state;
    state.profiles = profiles;
    state.profiles_path = dir / "profiles.json";
    write_all(state.profiles_path, "old");
    SaveCalls calls;
    calls.most_per_write = c.most_per_write;
    calls.interrupted_writes = c.interrupted;
    save_profiles(state);

    const auto [folded, writes] = writes_folded(calls.log);
    EXPECT_EQ(folded, (std::vector<std::string>{"write file", "fdatasync file", "close file",
                                                "rename " + temp_name() + " profiles.json",
                                                "fsync folder", "close folder"}));
    // Real writes are ceil(size / most_per_write), computed as (size-1)/most_per_write+1, plus one
    // failed call per interruption; a 100-byte text with a cap of 7 gives 15.
    EXPECT_EQ(writes, (size - 1) / c.most_per_write + 1 + c.interrupted.size());
    EXPECT_EQ(read_all(state.profiles_path), saved_profiles_text(state.profiles));
    // Only the target remains: the temporary file was renamed, not left beside it.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"profiles.json"});
    EXPECT_EQ(fs::status(state.profiles_path).permissions(),
              static_cast<fs::perms>(0666 & ~mask));
  }
}

TEST(ProfileFile, AStepThatFailsBeforeTheRenameFailsTheSaveOnly) {
  const std::string rename_entry = "rename " + temp_name() + " profiles.json";
  const std::vector<std::string> all = {"write file", "fdatasync file", "close file", rename_entry,
                                        "fsync folder", "close folder"};
  struct Step {
    std::string fail;
    std::vector<std::string> log;
    bool saved;
  };
  // A failed write skips fdatasync but still closes the file, and a failed rename is the last call
  // logged.
  const std::vector<Step> steps = {
      {"write file", {"write file", "close file"}, false},
      {"fdatasync file", {"write file", "fdatasync file", "close file"}, false},
      {"close file", {"write file", "fdatasync file", "close file"}, false},
      {"rename", {"write file", "fdatasync file", "close file", rename_entry}, false},
      // After the rename the new file is in place, whole: the save has happened.
      {"fsync folder", all, true},
      {"close folder", all, true},
  };
  const std::string old_text = saved_profiles_text({sample("aaaaaaaa", "Old")});
  for (const Step& step : steps) {
    for (const int error : {EIO, ENOSPC}) {
      SCOPED_TRACE(step.fail + ", errno " + std::to_string(error));
      const fs::path dir = temp_folder();
      HubState state;
      state.profiles_path = dir / "profiles.json";
      state.profiles = {sample("bbbbbbbb", "New")};
      write_all(state.profiles_path, old_text);
      SaveCalls calls;
      calls.fail = step.fail;
      calls.fail_errno = error;
      save_profiles(state);

      EXPECT_EQ(calls.log, step.log);
      // After a failure before the rename the old text stays, no temporary file remains and the
      // in-memory profiles are untouched.
      EXPECT_EQ(read_all(state.profiles_path), step.saved ? saved_profiles_text(state.profiles) : old_text);
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"profiles.json"});
      ASSERT_EQ(state.profiles.size(), 1u);
      EXPECT_EQ(state.profiles[0].name, "New");

      // Nothing is left to get in the way of the next save.
      save_profiles(state);
      EXPECT_EQ(read_all(state.profiles_path), saved_profiles_text(state.profiles));
    }
  }
}

TEST(ProfileFile, FailedSaveLeavesTheOldFileWhole) {
  // A folder path that runs through a regular file cannot be created, even for root.
  const fs::path dir = temp_folder();
  write_all(dir / "blocker", "x");
  HubState state;
  state.profiles_path = dir / "blocker" / "profiles.json";
  state.profiles = {sample("abcdefgh", "A")};
  // The failed save must not throw and must leave the blocking file as it was.
  EXPECT_NO_THROW(save_profiles(state));
  EXPECT_EQ(read_all(dir / "blocker"), "x");

  // The target is a folder: the rename fails and nothing else changes.
  state.profiles_path = dir / "taken";
  fs::create_directories(state.profiles_path / "inner");
  EXPECT_NO_THROW(save_profiles(state));
  EXPECT_TRUE(fs::is_directory(state.profiles_path));
  // No temporary file is left beside the folder after the failed rename.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  EXPECT_EQ(state.profiles.size(), 1u);

  // A good save replaces a previous file.
  state.profiles_path = dir / "profiles.json";
  write_all(state.profiles_path, "old");
  save_profiles(state);
  EXPECT_EQ(read_all(state.profiles_path), saved_profiles_text(state.profiles));
}


TEST(ProfileFile, AFileThatDidNotLoadIsKeptAsItWasBeforeTheFirstSave) {
  struct Case {
    const char* what;
    std::string text;
    bool kept;
  };
  const std::string good = R"([{"id":"aaaaaaaa","name":"A"}])";
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() - 3), true},
      {"trailing comma", R"([{"id":"aaaaaaaa","name":"A"},])", true},
      {"byte-order mark", "\xEF\xBB\xBF" + good, true},
      {"invalid UTF-8", "[{\"id\":\"aaaaaaaa\",\"name\":\"\xFF\"}]", true},
      {"too deep", "[{\"id\":\"aaaaaaaa\",\"name\":\"A\",\"x\":" + nested(300) + "}]", true},
      {"empty", "", true},
      {"loads", good, false},
      {"loads, no profile", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = temp_folder();
    write_all(dir / "profiles.json", c.text);
    // The environment lookup answers only KELMO_DATA_DIR, so the hub reads dir/profiles.json while
    // it is built.
    HubHandle hub = build_hub(read_startup_config([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "KELMO_DATA_DIR") return dir.string();
      return std::nullopt;
    }));
    // Reading writes nothing: a second start reads the file before it knows it is second.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"profiles.json"});
    EXPECT_EQ(read_all(dir / "profiles.json"), c.text);

    auto state = hub->lock();
    // Adding a profile and saving is the first save, which must first set aside a file that did
    // not load.
    state->profiles.push_back(sample("bbbbbbbb", "B"));
    testing::internal::CaptureStderr();
    save_profiles(*state);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_all(dir / "profiles.json"), saved_profiles_text(state->profiles));
    std::vector<std::string> names = names_in(dir);
    if (!c.kept) {
      EXPECT_EQ(names, std::vector<std::string>{"profiles.json"});
      EXPECT_EQ(log, "");
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    const std::string& kept = names[1];
    EXPECT_TRUE(kept.starts_with("profiles.json.bad-")) << kept;
    // "profiles.json.bad-" is 18 characters, so everything from index 18 on must be digits;
    // sorted, the kept name follows "profiles.json" at index 1.
    EXPECT_EQ(kept.find_first_not_of("0123456789", 18), std::string::npos) << kept;
    EXPECT_EQ(read_all(dir / kept), c.text);
    EXPECT_NE(log.find((dir / kept).string()), std::string::npos) << log;
    // Keeping the file writes exactly one line to stderr, and that line names the kept path.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    // Kept once: later saves simply write.
    state->profiles.push_back(sample("cccccccc", "C"));
    save_profiles(*state);
    EXPECT_EQ(names_in(dir), names);
    EXPECT_EQ(read_all(dir / "profiles.json"), saved_profiles_text(state->profiles));
  }
}

TEST(ProfileFile, WhileTheUnreadFileCannotBeKeptNoSaveWrites) {
  // With this name the temporary file's name fits the system's limit and the kept name does not.
  const fs::path dir = temp_folder();
  const fs::path path = dir / std::string(240, 'p');
  write_all(path, "[,]");
  HubState state;
  state.profiles_path = path;
  const LoadedProfiles loaded = load_profiles(path);
  ASSERT_TRUE(loaded.unread_file);
  state.profile_file.keep_unread_file = loaded.unread_file;
  state.profiles = {sample("aaaaaaaa", "A")};
  // Both attempts leave the unread file as it was and write nothing, and the keep flag stays set
  // so every later save tries again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    save_profiles(state);
    EXPECT_EQ(read_all(path), "[,]");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{path.filename().string()});
  }
  EXPECT_TRUE(state.profile_file.keep_unread_file);
}

TEST(ProfileFile, WhileTheUnreadFileCannotBeRenamedNoSaveWrites) {
  const fs::path dir = temp_folder();
  const fs::path path = dir / "profiles.json";
  write_all(path, "[,]");
  HubState state;
  state.profiles_path = path;
  state.profile_file.keep_unread_file = load_profiles(path).unread_file;
  ASSERT_TRUE(state.profile_file.keep_unread_file);
  state.profiles = {sample("aaaaaaaa", "A")};
  {
    SaveCalls calls;
    calls.fail = "rename";
    testing::internal::CaptureStderr();
    save_profiles(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The failed keep is the only call made: no temporary file is written, and nothing goes to
    // stderr.
    ASSERT_EQ(calls.log.size(), 1u) << testing::PrintToString(calls.log);
    EXPECT_TRUE(calls.log[0].starts_with("rename profiles.json profiles.json.bad-")) << calls.log[0];
    EXPECT_EQ(read_all(path), "[,]");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"profiles.json"});
    EXPECT_TRUE(state.profile_file.keep_unread_file);
  }

  // The next save tries again, and once the file is kept, writes.
  testing::internal::CaptureStderr();
  save_profiles(state);
  testing::internal::GetCapturedStderr();
  // A successful keep clears the flag, after which the save writes as usual.
  EXPECT_FALSE(state.profile_file.keep_unread_file);
  const std::vector<std::string> names = names_in(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("profiles.json.bad-")) << names[1];
  EXPECT_EQ(read_all(dir / names[1]), "[,]");
  EXPECT_EQ(read_all(path), saved_profiles_text(state.profiles));
}

TEST(ProfileFile, FirstSaveRemovesTemporaryFilesOfEndedProcessesOnly) {
  // A child that exits at once and is reaped gives the pid of an ended process; the parent of this
  // test process stands for a running one.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const fs::path dir = temp_folder();
  const std::string stale = "profiles.json.tmp-" + std::to_string(ended);
  const std::string running = "profiles.json.tmp-" + std::to_string(::getppid());
  const std::string other = "other.json.tmp-" + std::to_string(ended);
  for (const std::string& name : {stale, running, other}) write_all(dir / name, "[");
  HubState state;
  state.profiles_path = dir / "profiles.json";
  save_profiles(state);
  // Only the ended process's file for profiles.json is removed; the running one's and the other
  // target's stay, and saving no profiles writes [].
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{other, "profiles.json", running}));
  EXPECT_EQ(read_all(dir / "profiles.json"), "[]");
}

}  // namespace
}  // namespace kelmo
