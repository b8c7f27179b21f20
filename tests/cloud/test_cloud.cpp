// The cloud state record, the sealed keys with the link key, the status the
// interface shows and the one long action at a time.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <regex>

#include "executor/cloud/cloud.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/cloud/cloud_env.h"

namespace executor::cloud {
namespace test_cloud {

using test::AwsReply;
using test_env::cloud_error;

// 2026-01-05 03:45:30 UTC, 09:15:30 in India.
constexpr double MONDAY = 1767584730;

struct CloudState : test_env::CloudEnv {
  Store store{(dir.path() / "executor.db").string()};
  Vault vault{dir.str()};
  Settings settings{store};
  Cloud cloud{store, vault, settings, [] { return std::string("inst-0001"); },
              [] { return std::string("stable"); }, io.get_executor()};
  CloudState() { cloud.clock = [] { return MONDAY; }; }
};

TEST_F(CloudState, AFreshInstallationHasNothing) {
  EXPECT_EQ(cloud.state(), Json({{"status", "none"}}));
  const Json s = cloud.status();
  EXPECT_EQ(s["status"], "none");
  EXPECT_EQ(s["has_keys"], false);
  EXPECT_EQ(s["key_id_tail"], "");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["size"], "t4g.micro");
  EXPECT_EQ(s["instance_type"], "");
  EXPECT_TRUE(s["prices"].is_null());
  EXPECT_EQ(s["url"], "");
  EXPECT_EQ(s["regions"], Json::parse(R"([["ap-south-1", "Mumbai"], ["ap-south-2", "Hyderabad"],
                                           ["ap-southeast-1", "Singapore"]])"));
  EXPECT_EQ(s["monthly_inr"], 800);
  EXPECT_EQ(s["disk_gb"], 8);
  EXPECT_EQ(s["default_size"], "t4g.micro");
  const Json& statement = s["policy"]["Statement"][0];
  EXPECT_EQ(statement["Sid"], "ZentroviaExecutorServer");
  EXPECT_EQ(statement["Resource"], "*");
  EXPECT_EQ(statement["Action"].size(), 22u);
  EXPECT_EQ(statement["Action"][21], "ec2:ReleaseAddress");
  EXPECT_EQ(s.size(), 13u);  // the status and the twelve fields
  EXPECT_EQ(Json::parse(Cloud::policy_json()), iam_policy());
  EXPECT_EQ(Cloud::policy_json().substr(0, 14), "{\n  \"Version\":");
}

TEST_F(CloudState, KeysProvedByAwsAreStoredSealedWithALinkKey) {
  fake.on("GetCallerIdentity", AwsReply::xml(test::read_file(test::fixture("cloud/get_caller_identity.xml"))));
  const std::string key_id = std::string(" ") + test_env::KEY_ID + " ", secret = std::string(test_env::SECRET) + "\t";
  // The keys route's order: check them against AWS, then store them.
  EXPECT_EQ(go(cloud.aws_factory(key_id, secret, "ap-south-2").whoami()), "123456789012");
  cloud.save_keys(key_id, secret, "ap-south-2");
  const Json keys = cloud.keys();
  EXPECT_EQ(keys["key_id"], test_env::KEY_ID);
  EXPECT_EQ(keys["secret"], test_env::SECRET);
  const std::string link_key = keys["link_key"];
  EXPECT_EQ(link_key.size(), 43u);
  EXPECT_EQ(link_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string stored = store.kv().get("cloud_keys").dump();
  EXPECT_EQ(stored.find(test_env::SECRET), std::string::npos);
  EXPECT_EQ(cloud.state()["region"], "ap-south-2");

  // The stored keys make a working client in the record's region.
  EXPECT_EQ(go(cloud.aws().whoami()), "123456789012");
  EXPECT_EQ(fake.requests().back().region, "ap-south-2");
  EXPECT_TRUE(fake.requests().back().signature_ok);

  cloud._save(Json{{"ip", "13.200.1.2"}, {"cert_sha256", "ab12"}, {"instance_type", "t4g.small"}});
  const Json s = cloud.status();
  EXPECT_EQ(s["has_keys"], true);
  EXPECT_EQ(s["key_id_tail"], "MPLE");
  EXPECT_EQ(s["url"], "https://13.200.1.2:8770");
  EXPECT_EQ(s["instance_type"], "t4g.small");
  EXPECT_FALSE(s.contains("cert_sha256"));
  const std::string shown = s.dump();
  EXPECT_EQ(shown.find(test_env::SECRET), std::string::npos);
  EXPECT_EQ(shown.find(link_key), std::string::npos);
  EXPECT_EQ(shown.find("ab12"), std::string::npos);
}

TEST_F(CloudState, TheLinkKeyOutlivesTheAwsKeys) {
  cloud.save_keys("AKIA1", "s1", "ap-south-1");
  const std::string link_key = cloud.keys()["link_key"];
  cloud.save_keys("AKIA2", "s2", "ap-south-1");
  EXPECT_EQ(cloud.keys()["link_key"], link_key);
  cloud.forget_keys();
  EXPECT_EQ(cloud.keys(), Json({{"link_key", link_key}}));
  EXPECT_EQ(cloud.status()["has_keys"], false);
  EXPECT_EQ(cloud_error([&] { cloud.aws(); }), "Enter your AWS keys first");
  cloud.save_keys("AKIA3", "s3", "ap-south-1");
  EXPECT_EQ(cloud.keys()["link_key"], link_key);
}

TEST_F(CloudState, ForgettingWithoutALinkKeyRemovesTheRecord) {
  cloud.forget_keys();
  EXPECT_TRUE(store.kv().get("cloud_keys").is_null());
  store.kv().put("cloud_keys", vault.seal(Json{{"key_id", "AKIA1"}, {"secret", "s"}}));
  cloud.forget_keys();
  EXPECT_TRUE(store.kv().get("cloud_keys").is_null());
  EXPECT_EQ(cloud.keys(), Json::object());
}

TEST_F(CloudState, AKeyRecordTheVaultCantOpenReadsAsNoKeys) {
  store.kv().put("cloud_keys", "gAAAAABnot-a-token");
  EXPECT_EQ(cloud.keys(), Json::object());
  EXPECT_EQ(cloud.status()["has_keys"], false);
  EXPECT_EQ(cloud_error([&] { cloud.aws(); }), "Enter your AWS keys first");
  cloud.save_keys("AKIA1", "s1", "ap-south-1");
  EXPECT_EQ(cloud.keys()["key_id"], "AKIA1");
  EXPECT_EQ(cloud.keys()["link_key"].get<std::string>().size(), 43u);
}

TEST_F(CloudState, TheRegionChangesOnlyWhileNoServerIsThere) {
  const struct {
    Json status;
    const char* region_after;
  } cases[] = {
      {Json(), "ap-southeast-1"},        {"none", "ap-southeast-1"},     {"failed", "ap-southeast-1"},
      {"creating", "ap-south-1"},        {"ready", "ap-south-1"},        {"deleting", "ap-south-1"},
      {"deleted", "ap-south-1"},  // not a status the record ever holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    Json record = {{"region", "ap-south-1"}};
    if (!c.status.is_null()) record["status"] = c.status;
    store.kv().put("cloud", record);
    cloud.save_keys("AKIA1", "s1", "ap-southeast-1");
    EXPECT_EQ(cloud.state()["region"], c.region_after);
    EXPECT_EQ(cloud.keys()["key_id"], "AKIA1");
  }
}

TEST_F(CloudState, RefusalsChangeNothingStored) {
  cloud.save_keys("AKIA1", "s1", "ap-south-1");
  cloud._save(Json{{"status", "failed"}});
  const Json keys_before = store.kv().get("cloud_keys"), record_before = store.kv().get("cloud");
  EXPECT_EQ(cloud_error([&] { cloud.save_keys("AKIA2", "s2", "us-east-1"); }), "Pick one of the listed regions");
  EXPECT_EQ(cloud_error([&] { cloud.choose_size("t4g.large"); }), "Pick one of: t4g.micro, t4g.small");
  EXPECT_EQ(store.kv().get("cloud_keys"), keys_before);
  EXPECT_EQ(store.kv().get("cloud"), record_before);
  EXPECT_EQ(cloud.choose_size(""), "t4g.micro");
  EXPECT_EQ(cloud.choose_size("t4g.small"), "t4g.small");
  EXPECT_EQ(cloud.state()["size"], "t4g.small");
}

TEST_F(CloudState, SavesKeepOtherFieldsAndStateIsACopy) {
  cloud._save(Json{{"status", "ready"}, {"ip", "1.2.3.4"}});
  const Json written = cloud._save(Json{{"version", "1.2"}});
  EXPECT_EQ(written, Json({{"status", "ready"}, {"ip", "1.2.3.4"}, {"version", "1.2"}}));
  Json copy = cloud.state();
  copy["ip"] = "changed";
  EXPECT_EQ(cloud.state()["ip"], "1.2.3.4");
  store.kv().put("cloud", Json::object());
  EXPECT_EQ(cloud.state(), Json({{"status", "none"}}));
}

TEST_F(CloudState, StepsKeepTheNewestThirtyThenAppend) {
  for (int i = 1; i <= 5; ++i) cloud._step("step " + std::to_string(i));
  EXPECT_EQ(cloud.state()["steps"].size(), 5u);
  for (int i = 6; i <= 40; ++i) cloud._step("step " + std::to_string(i));
  const Json steps = cloud.state()["steps"];
  ASSERT_EQ(steps.size(), 31u);
  EXPECT_EQ(steps.front()["text"], "step 10");
  EXPECT_EQ(steps.back()["text"], "step 40");
  EXPECT_EQ(steps.back()["at"], "2026-01-05T09:15:30+05:30");
  cloud.clock = system_seconds;
  EXPECT_TRUE(std::regex_match(cloud._now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)")));
}

TEST_F(CloudState, ClientsTakeTheEndpointsOfTheSettings) {
  cloud.save_keys("AKIA1", "s1", "ap-south-1");
  EXPECT_EQ(cloud.aws().endpoints.domain, "amazonaws.com");
  store.kv().put("settings", Json{{"cloud", {{"aws_domain", "amazonaws.com.example"}, {"pricing_host", "prices.example"}}}});
  const Aws aws = cloud.aws();
  EXPECT_EQ(aws.endpoints.domain, "amazonaws.com.example");
  EXPECT_EQ(aws.endpoints.pricing_host, "prices.example");
  EXPECT_EQ(aws.endpoints.origin, fake.origin());  // the override still sends everything to the fake
  EXPECT_EQ(aws.region, "ap-south-1");
  EXPECT_EQ(aws.key_id, "AKIA1");
}

TEST_F(CloudState, TagsNameTheInstallation) {
  EXPECT_EQ(Cloud::tags("instance", "inst-0001"),
            (TextPairs{{"TagSpecification.1.ResourceType", "instance"},
                       {"TagSpecification.1.Tag.1.Key", "zentrovia-executor"},
                       {"TagSpecification.1.Tag.1.Value", "inst-0001"},
                       {"TagSpecification.1.Tag.2.Key", "Name"},
                       {"TagSpecification.1.Tag.2.Value", "Zentrovia Executor"}}));
}

boost::asio::awaitable<void> wait_for(bool& flag, int& runs) {
  ++runs;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!flag) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> settle(boost::asio::io_context& io) {
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(20));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(CloudState, OneLongActionAtATime) {
  bool release = false;
  int first = 0, second = 0;
  cloud.start(wait_for(release, first));
  go(settle(io));
  EXPECT_TRUE(cloud.busy());
  EXPECT_EQ(cloud.status()["running"], true);
  EXPECT_EQ(cloud_error([&] { cloud.start(wait_for(release, second)); }),
            "The cloud server is busy with the last request; wait for it to finish");
  release = true;
  go(settle(io));
  EXPECT_FALSE(cloud.busy());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);  // the refused action never ran

  // A later one starts; stopping cancels it and waits for its end.
  bool never = false;
  cloud.start(wait_for(never, second));
  go(settle(io));
  EXPECT_TRUE(cloud.busy());
  go(cloud.stop());
  EXPECT_FALSE(cloud.busy());
  EXPECT_EQ(second, 1);
}

}  // namespace test_cloud
}  // namespace executor::cloud
