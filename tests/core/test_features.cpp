/*
 * Checks how the EXECUTOR_FEATURES variable switches parked features on. Each test puts a value
 * into the environment through a ScopedEnv and then asks the features functions, so that object
 * has to stay in scope while the questions run. Expected lists follow the order of
 * features::PARKED, which ALL repeats by hand, so a change to the parked list needs the same
 * change there.
 */
#include <gtest/gtest.h>

#include "executor/core/features.h"
#include "tests/support/scoped_env.h"

using namespace executor;
using executor::test::ScopedEnv;

namespace test_features {

// The parked features that EXECUTOR_FEATURES=`value` switches on.
std::vector<std::string> on_with(const std::optional<std::string>& value) {
  ScopedEnv env("EXECUTOR_FEATURES", value);
  std::vector<std::string> on;
  for (const auto& p : features::PARKED)
    if (features::enabled(p.name)) on.emplace_back(p.name);
  return on;
}

const std::vector<std::string> ALL = {"confirm_mode",      "late_entry", "adopt_positions",
                                      "profit_target_lock", "rate_limits", "strategy_defaults",
                                      "lot_limits",        "phase2_brokers", "tradingview"};

TEST(Features, ParsesTheSwitchList) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> on;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" tradingview , late_entry ", {"late_entry", "tradingview"}},
      {"all", ALL},
      {"ALL", {}},
      {"All", {}},
      {"Tradingview", {}},
      {"rate_limits,", {"rate_limits"}},
      {",,rate_limits,,lot_limits", {"rate_limits", "lot_limits"}},
      {"rate_limits;lot_limits", {}},
      {"rate_limits lot_limits", {}},
      {"\ttradingview\n", {"tradingview"}},
  };
  // The answer comes in parked order, whatever the order in the variable. Only commas separate
  // names: blanks around a name are dropped, but "rate_limits lot_limits" is a single unknown name
  // and switches nothing on.
  for (const auto& c : cases) EXPECT_EQ(on_with(c.value), c.on) << (c.value ? *c.value : "(absent)");
}

TEST(Features, NamesThatAreNotParkedAreAlwaysOn) {
  ScopedEnv env("EXECUTOR_FEATURES", std::nullopt);
  EXPECT_TRUE(features::enabled("anything_else"));
  EXPECT_TRUE(features::enabled(""));
  EXPECT_FALSE(features::enabled("tradingview"));
}

TEST(Features, ReadsTheEnvironmentAtEveryCall) {
  ScopedEnv env("EXECUTOR_FEATURES", "phase2_brokers");
  EXPECT_TRUE(features::enabled("phase2_brokers"));
  // Same process, new value: an implementation that kept the first reading would fail the two
  // checks below.
  env.set("EXECUTOR_FEATURES", "tradingview");
  EXPECT_FALSE(features::enabled("phase2_brokers"));
  EXPECT_TRUE(features::enabled("tradingview"));
}

TEST(Features, FlagsListEveryParkedNameInOrder) {
  ScopedEnv env("EXECUTOR_FEATURES", "rate_limits");
  const Json flags = features::flags();
  std::vector<std::string> names;
  for (auto it = flags.begin(); it != flags.end(); ++it) {
    names.push_back(it.key());
    EXPECT_EQ(it.value(), it.key() == "rate_limits") << it.key();
  }
  // ALL is not alphabetical, so this holds only while Json keeps object members in insertion
  // order.
  EXPECT_EQ(names, ALL);
}

}  // namespace test_features
