// The fuzz targets' corpus read again through the same entries: the inputs
// that once found a fault (and a few seeds) must pass through quietly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fuzz/entries.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_fuzz_corpus {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryKeptInputPassesThroughItsEntry) {
  test::ScopedEnv env;
  env.set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "");
  const fs::path root = fs::path(EXECUTOR_SOURCE_DIR) / "tests/fuzz/corpus";
  for (const fuzz::Entry& e : fuzz::entries()) {
    const fs::path folder = root / e.name;
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    std::size_t inputs = 0;
    for (const auto& file : fs::directory_iterator(folder)) {
      std::ifstream in(file.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      EXPECT_NO_THROW(e.run(bytes.str())) << file.path();
      ++inputs;
    }
    EXPECT_GT(inputs, 0u) << folder;
  }
}

}  // namespace test_fuzz_corpus
}  // namespace executor
