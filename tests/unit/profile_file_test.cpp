#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "server/profile_file.h"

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
  auto loaded = load_profiles(state.profiles_path);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, name);
  EXPECT_EQ(loaded[0].avg_ms, 120u);
  EXPECT_EQ(loaded[0].since, 1700000000123u);
}

TEST(ProfileFile, AcceptedShapesAndDefaults) {
  auto got = parse_profiles_text(
      " \t\r\n[{\"name\":\"A\",\"id\":\"aaaaaaaa\",\"connected\":true,\"legacy\":true,"
      "\"extra\":{\"deep\":[1,{\"k\":null}]},\"x\":1.5e3},"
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
  EXPECT_TRUE(parse_profiles_text("[]").empty());

  // Duplicate ids stay; the extra key is gone at the next save.
  auto dup = parse_profiles_text(R"([{"id":"same-id1","name":"x","zz":1},{"id":"same-id1","name":"y"}])");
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
  };
  for (const auto& [what, text] : cases) EXPECT_TRUE(parse_profiles_text(text).empty()) << what;
}

TEST(ProfileFile, MissingOrFolderPathLoadsNothing) {
  const fs::path dir = temp_folder();
  EXPECT_TRUE(load_profiles(dir / "profiles.json").empty());
  EXPECT_TRUE(load_profiles(dir).empty());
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

}  // namespace
}  // namespace kelmo
