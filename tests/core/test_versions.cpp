/*
 * Checks how version texts become comparable keys, how two versions are ordered, and that the kind
 * of update is read from an environment variable.
 */
#include <gtest/gtest.h>

#include "executor/core/versions.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_versions {

// The fourth number is 1 for a plain release and 0 when anything follows the three parts.
// Unreadable texts give all zeros, and an oversized part stops at INT64_MAX.
TEST(Versions, ParseVersion) {
  struct Case {
    const char* text;
    VersionKey key;
  } cases[] = {
      {"1.4.2", {1, 4, 2, 1}},
      {"  0.2.39 ", {0, 2, 39, 1}},
      {"2.0.0-rc1", {2, 0, 0, 0}},
      {"2.0.0 beta", {2, 0, 0, 0}},
      {"10.20.30.40", {10, 20, 30, 0}},
      {"", {0, 0, 0, 0}},
      {"1.2", {0, 0, 0, 0}},
      {"v1.2.3", {0, 0, 0, 0}},
      {"1..3", {0, 0, 0, 0}},
      {"99999999999999999999999.0.0", {INT64_MAX, 0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.key) << c.text;
}

TEST(Versions, Newer) {
  // Compared as numbers: 10 is above 9.
  EXPECT_TRUE(newer("1.10.0", "1.9.9"));
  EXPECT_TRUE(newer("1.2.3", "1.2.3-rc1"));
  EXPECT_FALSE(newer("1.2.3-rc1", "1.2.3"));
  EXPECT_FALSE(newer("1.2.3", "1.2.3"));
  EXPECT_FALSE(newer("", "0.0.1"));
  EXPECT_FALSE(newer("junk", "0.0.0"));
}

TEST(Versions, UpdateKindComesFromTheLauncher) {
  test::ScopedEnv env("EXECUTOR_UPDATE_KIND", std::nullopt);
  EXPECT_EQ(update_kind(), "");
  env.set("EXECUTOR_UPDATE_KIND", "windows-setup");
  EXPECT_EQ(update_kind(), "windows-setup");
}

}  // namespace
}  // namespace executor
