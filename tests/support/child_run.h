// Cases that need the process-wide driver table built another way (a
// feature switch such as "phase2_brokers" on) run again in a child of the
// same test program: the table is built once per process.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/support.h"

namespace executor::test {

// In the parent: runs the current case in a child with `marker`=1 and
// EXECUTOR_FEATURES=`features`, checks that it passed, and gives true (the
// parent's case is then done). In the child: false, and the case goes on.
inline bool ran_in_child(const std::string& marker, const std::string& features) {
  if (std::getenv(marker.c_str())) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto r = sh(marker + "=1 EXECUTOR_FEATURES=" + features + " '" + self + "' --gtest_filter=" +
                    info->test_suite_name() + "." + info->name());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  return true;
}

}  // namespace executor::test
