// The URL parser against a second implementation, Node's `URL`, on seeded mutations of the
// URL suite's inputs and of product links. The rules that excuse a difference are in
// tests/url/node_differences.h.
#include "server/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "url/generate_inputs.h"
#include "url/node_differences.h"

namespace kelmo {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t SEED = 20261215;
constexpr std::size_t INPUT_COUNT = 4000;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(UrlDifferential, AgreesWithNodeOnGeneratedInputs) {
  const json suite = json::parse(read_file(KELMO_SOURCE_DIR "/tests/data/url/urltestdata.json"), nullptr, false);
  ASSERT_TRUE(suite.is_array());
  std::vector<std::u32string> seeds;
  for (const auto& test : suite)
    if (test.is_object() && test.contains("input") && test["input"].is_string())
      seeds.push_back(url_check::InputGenerator::from_utf8(test["input"].get<std::string>()));
  const auto inputs = url_check::InputGenerator(SEED).generate(seeds, INPUT_COUNT);

  std::random_device random;
  const fs::path folder = fs::temp_directory_path() / ("kelmo-url-check-" + std::to_string(random()));
  fs::create_directories(folder);
  const fs::path inputs_file = folder / "inputs.json";
  const fs::path results_file = folder / "results.json";
  std::ofstream(inputs_file, std::ios::binary) << json(inputs).dump();
  const std::string command = "node '" KELMO_SOURCE_DIR "/tests/url/node_url.mjs' '" + inputs_file.string() +
                              "' > '" + results_file.string() + "'";
  const int status = std::system(command.c_str());
  const json results = json::parse(read_file(results_file), nullptr, false);
  fs::remove_all(folder);
  ASSERT_EQ(status, 0) << command;
  ASSERT_TRUE(results.is_array() && results.size() == inputs.size());

  std::size_t differences = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto parsed = parse_url(inputs[i]);
    url_check::Result ours;
    if (parsed)
      ours = {.ok = true, .href = parsed->href, .protocol = parsed->scheme + ":",
              .pathname = parsed->path};
    const url_check::Result node = url_check::as_current_standard(results[i]);
    const bool same = ours.ok == node.ok &&
                      (!ours.ok || (ours.href == node.href && ours.protocol == node.protocol &&
                                    ours.pathname == node.pathname));
    if (same || url_check::excused(inputs[i], ours, node)) continue;
    if (++differences <= 25)
      ADD_FAILURE() << "input " << json(inputs[i]).dump() << "\n  ours: " << url_check::describe(ours)
                    << "\n  node: " << url_check::describe(node);
  }
  EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace kelmo
