// The server list with AWS's health in words, the power actions and the
// removal of everything the installation made.
#include <gtest/gtest.h>

#include "executor/net/stream.h"
#include "tests/cloud/cloud_world.h"

namespace executor::cloud {
namespace test_servers {

using test::AwsReply;
using test_env::cloud_error;
using test_env::CloudWorld;
using test_env::IID;
using test_env::IP;

struct Servers : CloudWorld {
  Servers() {
    ec2.instances = {
        {.id = "i-0main", .type = "t4g.micro", .state = "running", .tag = IID, .ip = IP},
        {.id = "i-0spare",
         .type = "t4g.small",
         .state = "stopped",
         .tag = IID,
         .reason_code = "Client.UserInitiatedShutdown",
         .reason_message = "Client.UserInitiatedShutdown: User initiated shutdown"},
        {.id = "i-0gone", .state = "terminated", .tag = IID},
        {.id = "i-0foreign", .state = "running", .tag = "another-installation"},
    };
    ec2.readings_to_end = -1;
    ec2.instances[0].events = {{"system-reboot", "scheduled reboot", "2026-12-24T03:00:00.000Z"},
                               {"instance-stop", "[Completed] stopped", "2026-11-01T00:00:00.000Z"}};
    ec2.alarms = {{"cpu-high", std::string(300, 'r'), "2026-12-19T01:00:00.000Z", {"i-0main", "i-0spare"}},
                  {"account-billing", "over budget", "2026-12-19T01:00:00.000Z", {}}};
    cloud._save(Json{{"instance_id", "i-0main"}});
  }
};

TEST_F(Servers, TheListHasEachLiveServerWithItsHealthInWords) {
  ec2.instance_status = "impaired";
  const Json list = go(cloud.servers());
  ASSERT_EQ(list["servers"].size(), 2u);
  const Json& main = list["servers"][0];
  const Json& spare = list["servers"][1];
  EXPECT_EQ(main["id"], "i-0main");
  EXPECT_EQ(main["state"], "running");
  EXPECT_EQ(main["zone"], "ap-south-1a");
  EXPECT_EQ(main["main"], true);
  EXPECT_EQ(main["executor"], "2.4.1");
  EXPECT_EQ(main["checks"], Json({{"system", "ok"}, {"instance", "impaired"}}));
  ASSERT_EQ(main["events"].size(), 1u);
  EXPECT_EQ(main["alarms"][0]["reason"], std::string(200, 'r'));
  EXPECT_EQ(main["problems"], Json::array({"the server's own check says impaired",
                                           "AWS has scheduled: scheduled reboot (from 2026-12-24T03:00)",
                                           "Alarm cpu-high: " + std::string(200, 'r')}));
  EXPECT_EQ(spare["state"], "stopped");
  EXPECT_EQ(spare["reason"], "Stopped by you (from this app or the AWS console)");
  EXPECT_EQ(spare["main"], false);
  EXPECT_FALSE(spare.contains("executor"));
  EXPECT_EQ(spare["checks"]["instance"], "impaired");  // a stopped server's checks count for nothing
  EXPECT_EQ(spare["problems"], Json::array({"Alarm cpu-high: " + std::string(200, 'r')}));
  EXPECT_EQ(list["errors"], Json::array());
  EXPECT_EQ(cloud.state()["servers_read"], list);

  EXPECT_EQ(calls("DescribeInstanceStatus") + calls("DescribeAlarms"), 2u);
  const auto status = fake.requests("DescribeInstanceStatus").at(0);
  EXPECT_EQ(param(status, "IncludeAllInstances"), "true");
  EXPECT_EQ(param(status, "InstanceId.2"), "i-0spare");
  EXPECT_EQ(param(fake.requests("DescribeAlarms").at(0), "StateValue"), "ALARM");
  EXPECT_EQ(param(fake.requests("DescribeAlarms").at(0), "MaxRecords"), "100");
  EXPECT_EQ(standin.hits(), 1);
}

TEST_F(Servers, AFailedReadLeavesItsFieldsEmptyAndSaysSo) {
  const AwsReply refused = test::error_reply("ec2", 403, "UnauthorizedOperation", "not allowed");
  fake.then("DescribeInstanceStatus", refused);
  fake.then("DescribeAlarms", test::error_reply("monitoring", 403, "AccessDenied", "no"));
  const Json list = go(cloud.servers());
  ASSERT_EQ(list["servers"].size(), 2u);
  for (const Json& s : list["servers"]) {
    EXPECT_TRUE(s["checks"].is_null());
    EXPECT_EQ(s["events"], Json::array());
    EXPECT_TRUE(s["alarms"].is_null());
  }
  ASSERT_EQ(list["errors"].size(), 2u);
  EXPECT_TRUE(std::string(list["errors"][0]).starts_with("Health checks: These AWS keys aren't allowed"));
  EXPECT_TRUE(std::string(list["errors"][1]).starts_with("Alarms: These AWS keys aren't allowed"));
}

TEST_F(Servers, WithoutLiveServersNoHealthIsRead) {
  ec2.instances = {{.id = "i-0gone", .state = "terminated", .tag = IID}};
  cloud._save(Json{{"instance_id", nullptr}});
  const Json list = go(cloud.servers());
  EXPECT_EQ(list["servers"], Json::array());
  EXPECT_EQ(list["errors"], Json::array());
  EXPECT_EQ(calls("DescribeInstanceStatus") + calls("DescribeAlarms"), 0u);
  EXPECT_EQ(cloud.state()["servers_read"], list);
}

TEST_F(Servers, PowerActionsOnlyForThisInstallationsServers) {
  struct Case {
    std::string inst, action, error;
  };
  for (const Case& c : {Case{"i-0main", "Start", "The action is start, stop or reboot"},
                        Case{"i-0main", "", "The action is start, stop or reboot"},
                        Case{"i-0main", "terminate", "The action is start, stop or reboot"}}) {
    EXPECT_EQ(cloud_error([&] { go(cloud.server_action(c.inst, c.action)); }), c.error);
  }
  EXPECT_TRUE(fake.requests().empty());
  for (const std::string inst : {"i-0foreign", "", "i-0unknown"})
    EXPECT_EQ(cloud_error([&] { go(cloud.server_action(inst, "stop")); }), "That server wasn't made by this app");
  EXPECT_EQ(calls("StopInstances"), 0u);

  EXPECT_EQ(go(cloud.server_action("i-0main", "stop")), Json({{"ok", true}}));
  EXPECT_EQ(ec2.instance("i-0main")->state, "stopping");
  EXPECT_EQ(steps().back(),
            "Stopping the server (AWS still bills its disk and static IP while it is stopped): i-0main");
  EXPECT_EQ(go(cloud.server_action("i-0spare", "start")), Json({{"ok", true}}));
  EXPECT_EQ(ec2.instance("i-0spare")->state, "pending");

  // AWS's refusal reaches the caller; no step is written.
  const size_t written = steps().size();
  EXPECT_NE(cloud_error([&] { go(cloud.server_action("i-0gone", "start")); }).find("IncorrectInstanceState"),
            std::string::npos);
  EXPECT_EQ(steps().size(), written);
}

TEST_F(Servers, RestartRebootsTheRecordedServer) {
  go(cloud.restart());
  EXPECT_EQ(param(fake.requests("RebootInstances").at(0), "InstanceId.1"), "i-0main");
  EXPECT_EQ(steps().back(), "Restarted the server (back in about a minute)");

  cloud._save(Json{{"instance_id", ""}});
  EXPECT_EQ(cloud_error([&] { go(cloud.restart()); }), "No cloud server yet");
  cloud.forget_keys();
  EXPECT_EQ(cloud_error([&] { go(cloud.restart()); }), "Enter your AWS keys first");
  EXPECT_EQ(calls("RebootInstances"), 1u);
}

TEST(HealthWords, StateReasons) {
  struct Case {
    std::string code, msg, words;
  };
  for (const Case& c : {Case{"Server.ScheduledStop", "anything", "AWS stopped it for scheduled maintenance"},
                        Case{"", "Client.UserInitiatedShutdown: User initiated shutdown",
                             "Stopped by you (from this app or the AWS console)"},
                        Case{"Odd.Code", "Odd.Code: first: second", "first: second"},
                        Case{"", "  no colon here ", "no colon here"}, Case{"", "", ""},
                        Case{"server.scheduledstop", "x: y", "y"}})
    EXPECT_EQ(state_reason(c.code, c.msg), c.words) << c.code << "|" << c.msg;
}

TEST(HealthWords, Problems) {
  struct Case {
    Json entry;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases{
      {Json{{"state", "running"}, {"checks", {{"system", "ok"}, {"instance", "impaired"}}}},
       {"the server's own check says impaired"}},
      {Json{{"state", "stopped"}, {"checks", {{"system", "impaired"}, {"instance", "impaired"}}}}, {}},
      {Json{{"state", "running"}, {"checks", {{"system", "insufficient-data"}, {"instance", "initializing"}}}},
       {"AWS's own check of the machine says insufficient-data"}},
      {Json{{"state", "running"},
            {"events", Json::array({{{"code", "system-reboot"}, {"description", ""}, {"not_before", "2026-12-24T03:00:00Z"}},
                                    {{"code", "x"}, {"description", "maintenance"}}})}},
       {"AWS has scheduled: system-reboot (from 2026-12-24T03:00)", "AWS has scheduled: maintenance"}},
      {Json{{"state", "running"}, {"checks", nullptr}, {"events", Json::array()}, {"alarms", nullptr}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Cloud::_problems(c.entry), c.problems) << c.entry.dump();
}

struct Removal : CloudWorld {
  Removal() {
    ec2.groups = {{"sg-0aaa", "zentrovia-executor-0f1e2d3c", "vpc-1a2b3c4d", IID, {8770, 80}}};
    ec2.addresses = {{"eipalloc-0aaa", "127.0.0.2", IID}, {"eipalloc-0other", "10.9.9.9", "someone-else"}};
    ec2.instances = {{.id = "i-0bbb", .state = "running", .tag = IID, .group = "sg-0aaa"},
                     {.id = "i-0aaa", .state = "stopped", .tag = IID, .group = "sg-0aaa"}};
    cloud._save(Json{{"status", "ready"}, {"ip", "127.0.0.2"}, {"cert_sha256", "ab"}, {"instance_id", "i-0aaa"}});
  }
};

TEST_F(Removal, EveryTaggedResourceGoesAndTheRecordIsReset) {
  const std::string link_key = cloud.keys()["link_key"];
  ec2.readings_to_end = 2;
  go(cloud.remove());
  EXPECT_EQ(steps(), (std::vector<std::string>{"Deleting the server i-0aaa", "Deleting the server i-0bbb",
                                               "Released the static IP 127.0.0.2", "Deleted the firewall rule sg-0aaa",
                                               "Deleted. AWS no longer bills for it"}));
  const Json st = cloud.state();
  EXPECT_EQ(st.size(), 3u);
  EXPECT_EQ(st["status"], "none");
  EXPECT_EQ(st["region"], "ap-south-1");
  // Both were told to end before either was waited for.
  const auto requests = fake.requests();
  size_t last_terminate = 0, first_wait = requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].action == "TerminateInstances") last_terminate = i;
    if (requests[i].action == "DescribeInstances" && param(requests[i], "InstanceId.1") != "<absent>")
      first_wait = std::min(first_wait, i);
  }
  EXPECT_LT(last_terminate, first_wait);
  EXPECT_TRUE(ec2.groups.empty());
  ASSERT_EQ(ec2.addresses.size(), 1u);  // another installation's stays
  EXPECT_EQ(ec2.instance("i-0aaa")->state, "terminated");
  EXPECT_NE(cloud.keys()["link_key"], link_key);
  EXPECT_EQ(std::string(cloud.keys()["link_key"]).size(), 43u);
  EXPECT_EQ(cloud.keys()["key_id"], test_env::KEY_ID);
}

TEST_F(Removal, AServerThatNeverEndsIsWaitedForSixtyReadingsOnly) {
  ec2.readings_to_end = -1;
  ec2.instances = {{.id = "i-0stuck", .state = "running", .tag = IID}};
  go(cloud.remove());
  size_t waits = 0;
  for (const auto& r : fake.requests("DescribeInstances")) waits += param(r, "InstanceId.1") == "i-0stuck";
  EXPECT_EQ(waits, 60u);
  EXPECT_EQ(cloud.state()["status"], "none");
  EXPECT_TRUE(ec2.groups.empty());
}

TEST_F(Removal, NothingTaggedStillRenewsTheLinkKey) {
  ec2.groups.clear();
  ec2.addresses.clear();
  ec2.instances.clear();
  store.kv().put("cloud", Json{{"status", "failed"}, {"error", "x"}});
  const std::string link_key = cloud.keys()["link_key"];
  go(cloud.remove());
  EXPECT_EQ(steps(), std::vector<std::string>{"Deleted. AWS no longer bills for it"});
  EXPECT_EQ(cloud.state()["region"], nullptr);
  EXPECT_NE(cloud.keys()["link_key"], link_key);
  EXPECT_EQ(calls("TerminateInstances") + calls("ReleaseAddress") + calls("DeleteSecurityGroup"), 0u);
}

TEST_F(Removal, AFirewallRuleIsTriedSixTimes) {
  ec2.instances.clear();
  const AwsReply busy = test::error_reply("ec2", 400, "DependencyViolation", "resource sg-0aaa has a dependent object");
  for (int i = 0; i < 5; ++i) fake.then("DeleteSecurityGroup", busy);
  go(cloud.remove());
  EXPECT_EQ(calls("DeleteSecurityGroup"), 6u);
  EXPECT_EQ(cloud.state()["status"], "none");

  ec2.groups = {{"sg-0bbb", "g", "vpc-1a2b3c4d", IID, {}}};
  const std::string link_key = cloud.keys()["link_key"];
  for (int i = 0; i < 6; ++i) fake.then("DeleteSecurityGroup", busy);
  go(cloud.remove());
  EXPECT_EQ(cloud.state()["status"], "failed");
  EXPECT_TRUE(std::string(cloud.state()["error"]).ends_with("(DependencyViolation)")) << cloud.state()["error"];
  EXPECT_EQ(steps().back(), "Delete stopped: " + std::string(cloud.state()["error"]));
  EXPECT_EQ(cloud.keys()["link_key"], link_key);
}

TEST_F(Removal, ALostConnectionEndsInFailedNotDeleting) {
  cloud.aws_factory = [](const std::string& id, const std::string& secret, const std::string& region) {
    return Aws(id, secret, region,
               [](std::string method, std::string url, Headers headers,
                  std::string body) -> boost::asio::awaitable<std::pair<int, std::string>> {
                 if (body.find("Action=ReleaseAddress&") != std::string::npos)
                   throw net::ConnectionLost("The connection was reset.");
                 co_return co_await Aws::_http(method, url, headers, body);
               });
  };
  go(cloud.remove());
  EXPECT_EQ(cloud.state()["status"], "failed");
  EXPECT_EQ(cloud.state()["error"], "ConnectionLost: The connection was reset.");
  EXPECT_EQ(steps().back(), "Delete stopped: ConnectionLost");
}

TEST_F(Removal, MissingKeysChangeNothing) {
  cloud.forget_keys();
  const Json before = cloud.state();
  EXPECT_EQ(cloud_error([&] { go(cloud.remove()); }), "Enter your AWS keys first");
  EXPECT_EQ(cloud.state(), before);
}

}  // namespace test_servers
}  // namespace executor::cloud
