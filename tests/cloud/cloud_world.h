// A whole cloud around the Cloud object: the AWS fake with its EC2 model,
// the stand-in executor on the address the model hands out, a store and
// vault with keys saved, and pauses short enough for tests.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/cloud/cloud.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/cloud/cloud_env.h"
#include "tests/support/cloud_standin.h"
#include "tests/support/ec2_model.h"

namespace executor::cloud::test_env {

inline constexpr char IID[] = "0f1e2d3c-4b5a-4697-8877-665544332211";
// Where the stand-in server listens and the EC2 model puts the static address.
inline const std::string IP = test::standin_ip();

struct CloudWorld : CloudEnv {
  Store store{(dir.path() / "executor.db").string()};
  Vault vault{dir.str()};
  Settings settings{store};
  test::Ec2Model ec2{fake};
  test::CloudStandIn standin{ca};
  Cloud cloud{
      store, vault, settings, [] { return std::string(IID); }, [] { return std::string("stable"); }, io.get_executor()};

  CloudWorld() {
    cloud.pauses = CloudPauses{.poll_s = 0, .probe_s = 0.02, .firewall_s = 0, .ready_wait_s = 5};
    cloud.save_keys(KEY_ID, SECRET, "ap-south-1");
  }

  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    const Json st = cloud.state();
    if (st.contains("steps"))
      for (const Json& s : st["steps"]) out.push_back(s["text"]);
    return out;
  }
  // The record of a long action that failed with `error`.
  void expect_failed(const std::string& error, const std::string& stopped = "Stopped: ") const {
    const Json st = cloud.state();
    EXPECT_EQ(st["status"], "failed");
    EXPECT_EQ(st["error"], error);
    EXPECT_EQ(steps().back(), stopped + error);
  }
  size_t calls(const std::string& action) const { return fake.requests(action).size(); }
  // The value of one form parameter of a request.
  static std::string param(const test::AwsRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.form)
      if (n == name) return v;
    return "<absent>";
  }
};

}  // namespace executor::cloud::test_env
