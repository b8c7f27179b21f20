// The fuzz targets' corpus read again through the same entries: each group's
// replay program (built from its fuzz targets' source and libraries) feeds
// its entries their kept inputs, the ones that once found a fault and a few
// seeds, which must pass through quietly.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor {
namespace test_fuzz_corpus {

namespace fs = std::filesystem;

// The entries a replay said it fed, with the inputs each took.
std::map<std::string, int> replayed_by(const std::string& output) {
  std::map<std::string, int> fed;
  std::istringstream lines(output);
  std::string word, entry;
  int inputs = 0;
  while (lines >> word)
    if (word == "replayed" && lines >> entry >> inputs) fed[entry] = inputs;
  return fed;
}

TEST(FuzzCorpus, EveryKeptInputPassesThroughItsEntry) {
  test::ScopedEnv env;
  env.set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "");
  // Which program replays each corpus folder.
  std::map<std::string, std::string> replayed;
  std::istringstream groups(EXECUTOR_FUZZ_GROUPS);
  for (std::string group; groups >> group;) {
    const fs::path program = fs::path(EXECUTOR_TEST_BIN_DIR) / ("fuzz_replay_" + group);
    const test::CommandResult r = test::sh("'" + program.string() + "'");
    EXPECT_EQ(r.status, 0) << program << "\n" << r.output;
    const std::map<std::string, int> fed = replayed_by(r.output);
    EXPECT_FALSE(fed.empty()) << program << " replayed nothing\n" << r.output;
    for (const auto& [entry, inputs] : fed) {
      EXPECT_GT(inputs, 0) << entry;
      EXPECT_TRUE(replayed.emplace(entry, group).second) << entry << " is replayed by two groups";
    }
  }
  // A kept input nothing replays is a finding forgotten.
  for (const auto& folder : fs::directory_iterator(fs::path(EXECUTOR_SOURCE_DIR) / "tests/fuzz/corpus"))
    EXPECT_TRUE(replayed.contains(folder.path().filename().string())) << folder.path() << " has no entry";
}

}  // namespace test_fuzz_corpus
}  // namespace executor
