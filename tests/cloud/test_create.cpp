// Creating the cloud executor against the EC2 model and the stand-in
// server: a first run, runs that continue what a stopped one made, the
// failures recorded in the record, and the readiness probe with its pin.
#include <gtest/gtest.h>

#include "executor/cloud/boot_script.h"
#include "executor/core/release.h"
#include "executor/core/signing.h"
#include "executor/net/stream.h"
#include "tests/cloud/cloud_world.h"
#include "tests/support/log_capture.h"

namespace executor::cloud {
namespace test_create {

using test::AwsReply;
using test_env::cloud_error;
using test_env::CloudWorld;
using test_env::IID;
using test_env::IP;

const std::string MADE_RULE = "Made the firewall rule (security group sg-00000000000000001): ports 8770 and 80 open";

// The step list is compared whole, so an added, dropped or reordered note fails. The order matters
// too: the static IP exists before the launch because the boot script is built from it, and it is
// attached afterwards because that needs a server.
TEST_F(CloudWorld, AFirstCreationMakesEachResourceOnceAndEndsReady) {
  go(cloud.create());
  const Json st = cloud.state();
  EXPECT_EQ(st["status"], "ready");
  EXPECT_EQ(st["error"], "");
  const std::string inst = st["instance_id"];
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "Checking your AWS keys",
                         "AWS account 123456789012 \u00b7 region ap-south-1",
                         MADE_RULE,
                         "Got a static IP (Elastic IP): " + IP,
                         "Started a t4g.micro server (" + inst + ")",
                         "Attached the static IP to the server",
                         "Server started; installing the executor on it (usually 4-8 minutes). Static IP " + IP,
                         "Ready: Zentrovia Executor 2.4.1 at https://" + IP + ":8770",
                     }));
  EXPECT_EQ(st["account"], "123456789012");
  EXPECT_EQ(st["channel"], "stable");
  EXPECT_EQ(st["sg_id"], "sg-00000000000000001");
  EXPECT_EQ(st["ip"], IP);
  EXPECT_EQ(st["allocation_id"], ec2.addresses.at(0).allocation_id);
  EXPECT_EQ(st["instance_type"], "t4g.micro");
  EXPECT_EQ(st["version"], "2.4.1");
  EXPECT_EQ(st["cert_sha256"], standin.fingerprint());
  // A SHA-256 digest has 32 bytes, which gives 64 hexadecimal characters; a form with colons
  // between the bytes would have 95.
  EXPECT_EQ(std::string(st["cert_sha256"]).size(), 64u);
  EXPECT_FALSE(std::string(st["created_at"]).empty());
  EXPECT_TRUE(std::string(st["ready_at"]).ends_with("+05:30"));

  // Every resource carries the installation's tag; the group is named after it.
  ASSERT_EQ(ec2.groups.size(), 1u);
  EXPECT_EQ(ec2.groups[0].tag, IID);
  EXPECT_EQ(ec2.groups[0].name, "zentrovia-executor-0f1e2d3c");
  EXPECT_EQ(ec2.groups[0].ports, (std::vector<int>{8770, 80}));
  EXPECT_EQ(ec2.addresses.at(0).tag, IID);
  EXPECT_EQ(ec2.instances.at(0).tag, IID);
  EXPECT_EQ(ec2.instances[0].ip, IP);
  EXPECT_EQ(ec2.instances[0].image, "ami-0a1b2c3d4e5f00002");  // the newest

  const auto ingress = fake.requests("AuthorizeSecurityGroupIngress").at(0);
  EXPECT_EQ(param(ingress, "IpPermissions.2.FromPort"), "80");
  EXPECT_EQ(param(ingress, "IpPermissions.1.IpRanges.1.CidrIp"), "0.0.0.0/0");
  EXPECT_EQ(param(ingress, "IpPermissions.2.Ipv6Ranges.1.CidrIpv6"), "::/0");

  // RunInstances: exactly its eighteen parameters; the script as padded
  // base64 on one line.
  const auto run = fake.requests("RunInstances").at(0);
  EXPECT_EQ(run.form.size(), 18u + 2u);  // with Action and Version
  const std::string data = param(run, "UserData");
  EXPECT_EQ(data.find('\n'), std::string::npos);
  // Padded base64 writes four characters for each group of up to three bytes, so another remainder
  // would mean that the padding was lost.
  EXPECT_EQ(data.size() % 4, 0u);
  // The script is rebuilt from the saved link_key and compared byte for byte, which ties the key
  // given to the server to the one kept in the record.
  EXPECT_EQ(b64_std_dec(data), user_data(IP, cloud.keys()["link_key"], "stable", RELEASES, public_keys()));
  EXPECT_EQ(param(run, "BlockDeviceMapping.1.Ebs.Encrypted"), "true");
  // With "required", the instance metadata service answers only requests that carry a session
  // token.
  EXPECT_EQ(param(run, "MetadataOptions.HttpTokens"), "required");
  EXPECT_EQ(param(run, "SecurityGroupId.1"), "sg-00000000000000001");
  for (const auto& r : fake.requests()) EXPECT_TRUE(r.signature_ok) << r.action;
  // This is a ceiling, not an exact count: a creation that repeats requests or polls more than it
  // needs goes over it.
  EXPECT_LE(fake.requests().size(), 14u);
}

TEST_F(CloudWorld, CreationRunAgainContinuesWithWhatTheStoppedOneMade) {
  // The refusal is queued for one RunInstances call. The first creation therefore stops after the
  // group and the address exist, and the second one gets the model's ordinary answer.
  fake.then("RunInstances", test::error_reply("ec2", 400, "VcpuLimitExceeded", "You have requested more vCPU"));
  go(cloud.create());
  const std::string refused =
      "This AWS account can't start another server in this region (vCPU limit) (VcpuLimitExceeded: You have "
      "requested more vCPU)";
  expect_failed(refused);
  EXPECT_EQ(cloud.state()["ip"], IP);  // what was made stays recorded

  // Nothing is reset between the runs, so what this creation finds is exactly what the refused one
  // left behind.
  go(cloud.create());
  std::vector<std::string> second = steps();
  ASSERT_GE(second.size(), 5u);
  // Entries 0 and 1 are the key check and the account, so the resources begin at 2. The notes
  // start afresh with each creation; otherwise this entry would still be the first run's "Made"
  // note.
  EXPECT_EQ(second[2], "Using the firewall rule made before (sg-00000000000000001)");
  EXPECT_EQ(second[3], "Using the static IP made before: " + IP);
  EXPECT_TRUE(second[4].starts_with("Started a t4g.micro server (i-")) << second[4];
  EXPECT_EQ(cloud.state()["status"], "ready");
  EXPECT_EQ(cloud.state()["error"], "");

  // Over a ready server every step takes up what is there.
  const Json before = cloud.state();
  go(cloud.create());
  EXPECT_EQ(steps()[4], "Using the server made before (" + std::string(before["instance_id"]) + ")");
  EXPECT_EQ(cloud.state()["created_at"], before["created_at"]);
  EXPECT_EQ(calls("CreateSecurityGroup"), 1u);
  EXPECT_EQ(calls("AllocateAddress"), 1u);
  // Three creations give two launches: the refused one counts as a call, the second made the
  // server, and the third reused it without asking.
  EXPECT_EQ(calls("RunInstances"), 2u);
  EXPECT_EQ(ec2.groups.size(), 1u);
}

TEST_F(CloudWorld, AReusedGroupWithoutTheRulesGetsOnlyTheMissingOnes) {
  struct Case {
    std::vector<int> open;
    std::vector<std::string> authorised;  // FromPort of each rule sent
  };
  // With nothing open both rules are sent, 8770 before 80. With 8770 open only 80 is sent, since
  // asking again for a rule that exists would be an error at EC2. With both open, in whichever
  // order, no request goes out.
  for (const Case& c : {Case{{}, {"8770", "80"}}, Case{{8770}, {"80"}}, Case{{80, 8770}, {}}}) {
    ec2.groups = {{"sg-0aaa", "zentrovia-executor-0f1e2d3c", "vpc-1a2b3c4d", IID, c.open}};
    // The request log keeps the earlier cases. Without this count the last case, which sends
    // nothing, would read the previous case's request and report port 80.
    const size_t sent = calls("AuthorizeSecurityGroupIngress");
    EXPECT_EQ(go(cloud._security_group(cloud.aws(), IID)), "sg-0aaa");
    std::vector<std::string> ports;
    if (calls("AuthorizeSecurityGroupIngress") > sent) {
      const auto r = fake.requests("AuthorizeSecurityGroupIngress").back();
      // The rules are numbered without gaps, and param gives "<absent>" for a field that was not
      // sent, so the first missing number ends the list.
      for (int i = 1; param(r, "IpPermissions." + std::to_string(i) + ".FromPort") != "<absent>"; ++i)
        ports.push_back(param(r, "IpPermissions." + std::to_string(i) + ".FromPort"));
    }
    EXPECT_EQ(ports, c.authorised) << c.open.size();
    EXPECT_EQ(ec2.groups[0].ports.size(), 2u);
    EXPECT_EQ(cloud.state()["sg_id"], "sg-0aaa");
  }
  EXPECT_EQ(calls("CreateSecurityGroup"), 0u);
}

TEST_F(CloudWorld, ARegionWithoutADefaultVpcStopsBeforeAnythingIsMade) {
  ec2.default_vpc = false;
  go(cloud.create());
  const std::string sentence =
      "This region has no default VPC. Create one in the AWS console (VPC > Actions > Create default VPC), then try "
      "again";
  expect_failed(sentence);
  // The account is recorded although the creation failed, because the key check runs before the
  // search for a default VPC.
  EXPECT_EQ(cloud.state()["account"], "123456789012");
  EXPECT_TRUE(ec2.groups.empty());
  EXPECT_EQ(calls("CreateSecurityGroup"), 0u);
}

TEST_F(CloudWorld, OtherFailuresAreRecordedByTheirKindAndCut) {
  struct Case {
    std::string action;
    std::function<void()> raise;
    std::string kind;
  };
  // The recorded error is the kind, a colon, a space and the message. Here that is 15 + 400 = 415
  // characters, and the cut to 300 keeps 285 of the x's.
  const std::string long_text(400, 'x');
  const std::vector<Case> cases{
      {"AllocateAddress", [] { throw net::ConnectionLost("The connection was reset."); }, "ConnectionLost"},
      {"DescribeImages", [&] { throw std::runtime_error(long_text); }, "runtime_error"},
  };
  for (const Case& c : cases) {
    // A transport that breaks at one action.
    cloud.aws_factory = [&c](const std::string& id, const std::string& secret, const std::string& region) {
      return Aws(id, secret, region,
                 [&c](std::string method, std::string url, Headers headers,
                      std::string body) -> boost::asio::awaitable<std::pair<int, std::string>> {
                   // The ampersand after the name makes it match whole, so an action that merely
                   // begins with the same letters passes. The exception leaves through the awaited
                   // request, as a broken connection would.
                   if (body.find("Action=" + c.action + "&") != std::string::npos) c.raise();
                   co_return co_await Aws::_http(method, url, headers, body);
                 });
    };
    test::LogCapture log;
    go(cloud.create());
    const std::string error = cloud.state()["error"];
    EXPECT_EQ(cloud.state()["status"], "failed");
    EXPECT_TRUE(error.starts_with(c.kind + ": ")) << error;
    EXPECT_LE(error.size(), 300u);
    // The step note and the log line carry the kind alone; the message of an unexpected exception
    // goes into the error field only.
    EXPECT_EQ(steps().back(), "Stopped: " + c.kind);
    EXPECT_EQ(log.messages("WARNING", "executor.cloud"), std::vector<std::string>{"cloud create: " + c.kind});
  }
  // The state is now that of the last case, whose message is too long, so the cut must land on
  // exactly 300.
  EXPECT_EQ(std::string(cloud.state()["error"]).size(), 300u);
}

TEST_F(CloudWorld, MissingKeysEndCreationBeforeAnythingIsWritten) {
  cloud.forget_keys();
  // A ready state is planted so that a write made before the keys are looked at would show.
  // Missing keys are thrown to the caller and not recorded as a failed creation.
  cloud._save(Json{{"status", "ready"}});
  EXPECT_EQ(cloud_error([&] { go(cloud.create()); }), "Enter your AWS keys first");
  EXPECT_EQ(cloud.state()["status"], "ready");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudWorld, StoppingTheProgramLeavesTheCreationRecordedAsRunning) {
  // A 503 never counts as ready, so the creation stays in its wait until it is stopped.
  standin.answer(503, R"({"detail":"starting"})");
  // The wait must be far longer than the test takes; if it ran out first, the state would become
  // "failed".
  cloud.pauses.ready_wait_s = 60;
  cloud.start(cloud.create());
  // The first hit shows that creation has reached the readiness probe. Stopping earlier would
  // interrupt some other step.
  test::run(io, [&]() -> boost::asio::awaitable<void> {
    while (standin.hits() == 0) co_await net::sleep_for(0.01);
    co_await cloud.stop();
  }());
  // Being stopped is not a failure, so the state stays as the creation left it, while busy() shows
  // that the task itself is gone.
  EXPECT_EQ(cloud.state()["status"], "creating");
  EXPECT_FALSE(cloud.busy());
}

TEST_F(CloudWorld, TheServerMustRunBeforeTheAddressIsAttached) {
  struct Case {
    int readings_to_run;
    std::string ended_as;  // a state the server is pushed to at once, or ""
    std::string error;
  };
  // A readings_to_run of -1 keeps the model's server from reaching "running". The first case thus
  // waits to the end, while the other two start in a state from which a server does not come back.
  for (const Case& c : {Case{-1, "", "The server didn't start within 5 minutes"},
                        Case{-1, "terminated", "AWS stopped the new server (terminated)"},
                        Case{-1, "shutting-down", "AWS stopped the new server (shutting-down)"}}) {
    ec2.readings_to_run = c.readings_to_run;
    ec2.readings_to_end = -1;
    ec2.instances = {{.id = "i-0abc", .state = c.ended_as.empty() ? "pending" : c.ended_as, .tag = IID}};
    const size_t before = calls("DescribeInstances");
    EXPECT_EQ(cloud_error([&] { go(cloud._associate(cloud.aws(), "i-0abc", "eipalloc-1")); }), c.error);
    // A pending server is read 60 times before the wait gives up; an ended one is reported after a
    // single reading. The difference is needed because the count runs on through the cases.
    EXPECT_EQ(calls("DescribeInstances") - before, c.ended_as.empty() ? 60u : 1u);
  }
  EXPECT_EQ(calls("AssociateAddress"), 0u);
}

TEST_F(CloudWorld, TheNewestDatedUbuntuImageIsInstalled) {
  struct Case {
    std::vector<test::Ec2Model::Image> images;
    std::string chosen;  // "" for none
  };
  // In the first case the latest date belongs to an "aki-" image, which is passed over, and a
  // dated image beats an undated one. Equal dates keep the image listed first. An undated image is
  // still taken when it is the only "ami-" one, but an "aki-" image alone counts as none.
  const std::vector<Case> cases{
      {{{"ami-old", "2026-01-01T00:00:00.000Z"}, {"aki-newer", "2026-12-01T00:00:00.000Z"}, {"ami-undated", ""}},
       "ami-old"},
      {{{"ami-first", "2026-05-05T00:00:00.000Z"}, {"ami-second", "2026-05-05T00:00:00.000Z"}}, "ami-first"},
      {{{"ami-undated", ""}}, "ami-undated"},
      {{{"aki-1", "2026-05-05T00:00:00.000Z"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ec2.images = c.images;
    // A server left by the case before would otherwise still stand at index 0, where the image is
    // read.
    ec2.instances.clear();
    if (c.chosen.empty()) {
      EXPECT_EQ(cloud_error([&] { go(cloud._instance(cloud.aws(), IID, "sg-1", "127.0.0.2", "stable")); }),
                "No Ubuntu 24.04 server image in this region");
    } else {
      go(cloud._instance(cloud.aws(), IID, "sg-1", "127.0.0.2", "stable"));
      EXPECT_EQ(ec2.instances.at(0).image, c.chosen);
    }
  }
}

TEST_F(CloudWorld, InputsThatWouldChangeTheBootScriptStopTheLaunch) {
  struct Case {
    std::string ip, key, channel;
  };
  // These values are written into a shell script, so each must have a strict form. The rows try
  // shell characters in the address and in the key, an unknown channel, three parts instead of
  // four, a leading zero and a part above 255.
  for (const Case& c : {Case{"1.2.3.4;reboot", "abc", "stable"}, Case{"127.0.0.2", "k$(id)", "stable"},
                        Case{"127.0.0.2", "abc", "beta"}, Case{"1.2.3", "abc", "stable"},
                        Case{"01.2.3.4", "abc", "test"}, Case{"1.2.3.256", "abc", "test"}}) {
    // cloud_error gives this marker when nothing was thrown, so any refusal passes whatever its
    // wording.
    EXPECT_NE(cloud_error([&] { user_data(c.ip, c.key, c.channel); }), "<no CloudError>") << c.ip << c.key;
  }
  // The rows break the rule in turn by plain http, a space in the host, a shell substitution, a
  // parent directory in the path and a missing host.
  for (const std::string base : {"http://releases.example/executor/{channel}", "https://a b/{channel}",
                                 "https://x/$(id)/{channel}", "https://x/../{channel}", "https://"})
    EXPECT_EQ(cloud_error([&] { user_data("127.0.0.2", "abc", "stable", base); }),
              "The release address must be a plain https address")
        << base;
  // An empty key, the "test" channel, and a release address with a port and a longer path are all
  // accepted.
  EXPECT_NO_THROW(user_data("127.0.0.2", "", "test", "https://127.0.0.1:8443/dl/executor/{channel}"));
  // A bad address from AWS ends the launch before RunInstances.
  ec2.next_ip = IP + " -e X=1";
  go(cloud.create());
  EXPECT_EQ(cloud.state()["status"], "failed");
  EXPECT_EQ(calls("RunInstances"), 0u);
}

TEST_F(CloudWorld, TheReleaseAddressIsASetting) {
  // The setting is read from the store when creation runs, and {channel} is filled in with the
  // channel, so the script below asks for executor/stable/manifest.json.
  store.kv().put("settings", Json{{"cloud", {{"releases", "https://127.0.0.1:9/dl/executor/{channel}"}}}});
  go(cloud.create());
  ASSERT_EQ(cloud.state()["status"], "ready");
  const std::string script = b64_std_dec(param(fake.requests("RunInstances").at(0), "UserData"));
  EXPECT_NE(script.find("curl -fsSL --retry 5 https://127.0.0.1:9/dl/executor/stable/manifest.json -o"),
            std::string::npos);

  // Not plain https: refused before a server is started.
  ec2.instances.clear();
  store.kv().put("settings", Json{{"cloud", {{"releases", "http://127.0.0.1:9/dl/executor/{channel}"}}}});
  go(cloud.create());
  EXPECT_EQ(cloud.state()["error"], "The release address must be a plain https address");
  EXPECT_EQ(calls("RunInstances"), 1u);
}

// GoogleTest names a suite after its fixture class, so an empty subclass gives the probe tests
// their own suite with the same setup.
struct Probing : CloudWorld {};

TEST_F(Probing, OnlyA200WithAVersionIsReady) {
  struct Case {
    int status;
    std::string body;
    bool ready;
    bool fingerprint;
  };
  // Ready needs both status 200 and a version that is not empty. The fingerprint comes back with
  // any JSON answer, even a 401 or 503, but not with the HTML page.
  for (const Case& c : {Case{200, R"({"version":"2.4.1"})", true, true}, Case{401, R"({"detail":"Sign in"})", false, true},
                        Case{503, R"({"detail":"busy"})", false, true}, Case{200, R"({"version":""})", false, true},
                        Case{200, R"({"mode":"server"})", false, true}, Case{200, "<html>", false, false}}) {
    standin.answer(c.status, c.body);
    const ProbeResult seen = go(Cloud::_probe(IP));
    EXPECT_EQ(seen.ready(), c.ready) << c.status << c.body;
    EXPECT_EQ(seen.fingerprint, c.fingerprint ? standin.fingerprint() : "") << c.status << c.body;
    // A 200 with JSON fills info even when the version is empty or missing, so a caller must ask
    // ready() and not just whether info is set.
    EXPECT_EQ(seen.info.has_value(), c.status == 200 && c.fingerprint) << c.body;
  }
  // Nothing listens there.
  const ProbeResult none = go(Cloud::_probe("127.255.255.254"));
  EXPECT_FALSE(none.info);
  EXPECT_EQ(none.fingerprint, "");
}

TEST_F(Probing, AWaitThatRunsOutLeavesThePinAndCheckAdoptsTheServerLater) {
  standin.answer(401, R"({"detail":"Not signed in"})");
  // The message counts whole minutes, so a wait of 0.3 seconds reads as "within 0 minutes".
  cloud.pauses.ready_wait_s = 0.3;
  go(cloud.create());
  EXPECT_EQ(cloud.state()["status"], "failed");
  EXPECT_EQ(cloud.state()["error"],
            "The server didn't answer on https://" + IP + ":8770 within 0 minutes. It may still be installing: press "
            "Check again in a few minutes");
  // The probe does see a certificate behind the 401, but its fingerprint is not saved as the pin
  // until the server has answered with a version.
  EXPECT_FALSE(cloud.state().contains("cert_sha256"));
  EXPECT_GE(standin.hits(), 2);
  // No budget: no probe at all.
  const int hits = standin.hits();
  EXPECT_NE(cloud_error([&] { go(cloud._wait_ready(IP, 0, 0)); }).find(":8770 within 0 minutes. "),
            std::string::npos);
  EXPECT_EQ(standin.hits(), hits);

  // Still installing: only the time of the check moves.
  const Json failed = go(cloud.check());
  // A server that is not ready is an ordinary result of check, not an exception, and the failed
  // state stays for a later check to lift.
  EXPECT_EQ(failed, Json({{"ok", false}}));
  EXPECT_EQ(cloud.state()["status"], "failed");
  EXPECT_FALSE(std::string(cloud.state()["checked_at"]).empty());

  standin.answer(200, R"({"version":"2.4.2"})");
  EXPECT_EQ(go(cloud.check()), Json({{"ok", true}, {"version", "2.4.2"}}));
  EXPECT_EQ(cloud.state()["status"], "ready");
  EXPECT_EQ(cloud.state()["error"], "");
  EXPECT_EQ(cloud.state()["cert_sha256"], standin.fingerprint());
  // The count is taken before the certificate changes, so the later comparison proves that exactly
  // one note was added.
  const size_t noted = steps().size();

  // A new certificate is adopted with a note.
  const std::string old_pin = cloud.state()["cert_sha256"];
  standin.new_certificate();
  EXPECT_EQ(go(cloud.check())["ok"], true);
  EXPECT_NE(cloud.state()["cert_sha256"], old_pin);
  EXPECT_EQ(cloud.state()["cert_sha256"], standin.fingerprint());
  EXPECT_EQ(steps().size(), noted + 1);
  EXPECT_EQ(steps().back(), "The server's certificate changed; using the new one");
}

TEST_F(Probing, CheckWithoutAnAddressChangesNothing) {
  const Json before = cloud.state();
  // Without a saved address check throws before it probes or writes, so not even checked_at
  // appears.
  EXPECT_EQ(cloud_error([&] { go(cloud.check()); }), "No cloud server yet");
  EXPECT_EQ(cloud.state(), before);
  EXPECT_EQ(standin.hits(), 0);
}

}  // namespace test_create
}  // namespace executor::cloud
