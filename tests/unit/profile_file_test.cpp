#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "server/profile_file.h"
#include "server/startup.h"

namespace kelmo {
namespace {

namespace fs = std::filesystem;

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

std::vector<Profile> loaded_or_none(std::string_view text) {
  auto profiles = parse_profiles_text(text);
  EXPECT_TRUE(profiles) << text;
  return profiles.value_or(std::vector<Profile>{});
}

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
  auto loaded = load_profiles(state.profiles_path).profiles;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, name);
  EXPECT_EQ(loaded[0].avg_ms, 120u);
  EXPECT_EQ(loaded[0].since, 1700000000123u);
}

TEST(ProfileFile, AcceptedShapesAndDefaults) {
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

TEST(ProfileFile, FailedSaveLeavesTheOldFileWhole) {
  // A folder path that runs through a regular file cannot be created, even for root.
  const fs::path dir = temp_folder();
  write_all(dir / "blocker", "x");
  HubState state;
  state.profiles_path = dir / "blocker" / "profiles.json";
  state.profiles = {sample("abcdefgh", "A")};
  EXPECT_NO_THROW(save_profiles(state));
  EXPECT_EQ(read_all(dir / "blocker"), "x");

  // The target is a folder: the rename fails and nothing else changes.
  state.profiles_path = dir / "taken";
  fs::create_directories(state.profiles_path / "inner");
  EXPECT_NO_THROW(save_profiles(state));
  EXPECT_TRUE(fs::is_directory(state.profiles_path));
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  EXPECT_EQ(state.profiles.size(), 1u);

  // A good save replaces a previous file.
  state.profiles_path = dir / "profiles.json";
  write_all(state.profiles_path, "old");
  save_profiles(state);
  EXPECT_EQ(read_all(state.profiles_path), saved_profiles_text(state.profiles));
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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
    HubHandle hub = build_hub(read_startup_config([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "KELMO_DATA_DIR") return dir.string();
      return std::nullopt;
    }));
    // Reading writes nothing: a second start reads the file before it knows it is second.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"profiles.json"});
    EXPECT_EQ(read_all(dir / "profiles.json"), c.text);

    auto state = hub->lock();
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
    EXPECT_EQ(kept.find_first_not_of("0123456789", 18), std::string::npos) << kept;
    EXPECT_EQ(read_all(dir / kept), c.text);
    EXPECT_NE(log.find((dir / kept).string()), std::string::npos) << log;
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
  for (int attempt = 0; attempt < 2; ++attempt) {
    save_profiles(state);
    EXPECT_EQ(read_all(path), "[,]");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{path.filename().string()});
  }
  EXPECT_TRUE(state.profile_file.keep_unread_file);
}

TEST(ProfileFile, FirstSaveRemovesTemporaryFilesOfEndedProcessesOnly) {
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
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{other, "profiles.json", running}));
  EXPECT_EQ(read_all(dir / "profiles.json"), "[]");
}

}  // namespace
}  // namespace kelmo
