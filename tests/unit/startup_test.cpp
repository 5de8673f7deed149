/*
 * Checks the startup steps against a fake environment and a throwaway data folder. It covers how
 * the listening port is parsed, how the profiles path is chosen from the environment, what state
 * `build_hub` starts with, and how far `raise_descriptor_limit` lifts the open-file limit. Each
 * descriptor case runs in a forked child so the test process keeps its own limits.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/startup.h"

namespace kelmo {
namespace {

// Captures the map by value, so the reader owns its copy after the temporary map is gone. A name
// missing from the map reads as unset (nullopt), which the cases treat differently from a name set
// to an empty string.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Startup, PortParsing) {
  // An unset port falls back to 45678.
  EXPECT_EQ(parse_port(std::nullopt), 45678);
  // Only plain decimal digits are accepted, with at most one leading '+' and leading zeros
  // allowed, in the range 0 to 65535. Surrounding spaces, a minus sign, hex, full-width digits and
  // overflow all fall back to 45678.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 45678},       {" 8080", 45678},   {"8080 ", 45678},    {"-1", 45678},
      {"+", 45678},      {"-", 45678},       {"++80", 45678},     {"0x50", 45678},
      {"65536", 45678},  {"99999999999", 45678}, {"+-1", 45678},  {"８０", 45678},
      {"+8080", 8080},   {"0008080", 8080},  {"65535", 65535},    {"0", 0},
      {"80", 80},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << '"' << text << '"';
}

TEST(Startup, DataFolderAndProfilePath) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string profiles_path;
  };
  // Precedence in this table: KELMO_DATA_DIR, used as given, untrimmed and without a doubled
  // trailing separator; then APPDATA; then XDG_DATA_HOME; then HOME/.local/share; then "./Kelmo".
  // An empty KELMO_DATA_DIR or APPDATA still wins and yields a relative path, while an empty
  // XDG_DATA_HOME falls through to HOME.
  const std::vector<Case> cases = {
      {{{"KELMO_DATA_DIR", "/srv/datos"}, {"APPDATA", "/ignored"}}, "/srv/datos/profiles.json"},
      {{{"KELMO_DATA_DIR", "/srv/datos/"}}, "/srv/datos/profiles.json"},
      {{{"KELMO_DATA_DIR", "D:\\datos\\"}}, "D:\\datos\\profiles.json"},
      {{{"KELMO_DATA_DIR", ""}}, "profiles.json"},
      {{{"KELMO_DATA_DIR", " x "}}, " x /profiles.json"},
      {{{"APPDATA", "/home/ana/roaming"}, {"HOME", "/home/ana"}}, "/home/ana/roaming/Kelmo/profiles.json"},
      {{{"APPDATA", ""}, {"HOME", "/home/ana"}}, "Kelmo/profiles.json"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/ana"}}, "/xdg/Kelmo/profiles.json"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}}, "/home/ana/.local/share/Kelmo/profiles.json"},
      {{{"HOME", "/root/"}}, "/root/.local/share/Kelmo/profiles.json"},
      {{}, "./Kelmo/profiles.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_startup_config(env_of(c.env)).profiles_path, c.profiles_path);
}

TEST(Startup, BuildHubLoadsProfilesNotConnectedWithFreshCounters) {
  // The millisecond stamp keeps the folder name distinct between runs.
  const auto dir = std::filesystem::temp_directory_path() / ("kelmo-startup-" + std::to_string(now_ms()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "profiles.json", std::ios::binary);
    // The file marks the profile as connected and legacy; build_hub is expected to load it with
    // both flags cleared.
    out << R"([{"id":"aaaaaaaa","name":"A","connected":true,"legacy":true}])";
  }
  const std::uint64_t before = now_ms();
  StartupConfig config = read_startup_config(env_of({{"KELMO_DATA_DIR", dir.string()}, {"KELMO_PORT", "0"}}));
  HubHandle hub = build_hub(config);
  auto state = hub->lock();
  ASSERT_EQ(state->profiles.size(), 1u);
  EXPECT_FALSE(state->profiles[0].connected);
  EXPECT_FALSE(state->profiles[0].legacy);
  EXPECT_EQ(state->listen_port, 0);
  EXPECT_EQ(larkbell_status_text(state->larkbell_status), "disabled");
  EXPECT_TRUE(state->recent_drops.empty());
  // Any counter above zero makes the sum nonzero, so the four counters are checked in one
  // comparison.
  EXPECT_EQ(state->next_client_id + state->legacy_counter + state->drop_counter + state->larkbell_seq, 0u);
  // run_id is a decimal millisecond time taken no earlier than `before`. The round trip through
  // stoull rejects leading zeros and trailing text.
  EXPECT_GE(std::stoull(state->run_id), before);
  EXPECT_EQ(state->run_id, std::to_string(std::stoull(state->run_id)));
  EXPECT_EQ(state->profiles_path, dir / "profiles.json");

  // A data folder without profiles.json gives an empty profile list rather than a failure.
  HubHandle empty = build_hub(read_startup_config(env_of({{"KELMO_DATA_DIR", (dir / "none").string()}})));
  EXPECT_TRUE(empty->lock()->profiles.empty());
}

// The limits to start from, and the soft limit expected once raise_descriptor_limit has run.
struct DescriptorCase {
  rlim_t soft, hard, raised;
};

// Run in a child process: sets the limits, raises them, and exits 0 when the soft limit (as
// read back and as reported) is the one expected and the hard limit is unchanged.
[[noreturn]] void raise_in_child(const DescriptorCase& c) {
  const rlimit start{c.soft, c.hard};
  // Exit code 2 separates a failed setup from a wrong result, which exits with 1.
  if (::setrlimit(RLIMIT_NOFILE, &start) != 0) ::_exit(2);
  const std::uint64_t reported = raise_descriptor_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  std::fprintf(stderr, "soft %llu, reported %llu, hard %llu\n",
               static_cast<unsigned long long>(now.rlim_cur),
               static_cast<unsigned long long>(reported),
               static_cast<unsigned long long>(now.rlim_max));
  ::_exit(now.rlim_cur == c.raised && reported == c.raised && now.rlim_max == c.hard ? 0 : 1);
}

// Whether a process may take these limits here (raising a hard limit takes a privilege that
// even root may lack in a container); tried in a child process.
bool limits_settable(const DescriptorCase& c) {
  // Only the child calls setrlimit, so the parent's limits stay as they were. A failed fork
  // (negative pid) counts as not settable.
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit start{c.soft, c.hard};
    ::_exit(::setrlimit(RLIMIT_NOFILE, &start) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Each case runs in a child process of its own, since a lowered hard limit cannot be raised
// again without privilege.
TEST(Startup, DescriptorLimitIsRaisedToTheHardLimitUpToTheCap) {
  // The soft limit rises to the hard limit, but no higher than DESCRIPTOR_LIMIT_CAP. A soft limit
  // already above the cap is kept as it is.
  const DescriptorCase cases[] = {
      {1024, 4096, 4096},
      {512, 512, 512},
      {1024, DESCRIPTOR_LIMIT_CAP + 4096, DESCRIPTOR_LIMIT_CAP},
      // Never lowered.
      {DESCRIPTOR_LIMIT_CAP + 1024, DESCRIPTOR_LIMIT_CAP + 4096, DESCRIPTOR_LIMIT_CAP + 1024},
  };
  for (const DescriptorCase& c : cases) {
    if (!limits_settable(c)) {
      std::printf("skipped: soft %llu, hard %llu cannot be set here\n",
                  static_cast<unsigned long long>(c.soft), static_cast<unsigned long long>(c.hard));
      continue;
    }
    // EXPECT_EXIT runs raise_in_child in a child process, and the empty pattern accepts any
    // stderr, so only the exit code decides the result.
    EXPECT_EXIT(raise_in_child(c), ::testing::ExitedWithCode(0), "")
        << "soft " << c.soft << ", hard " << c.hard;
  }
}

}  // namespace
}  // namespace kelmo
