// The first-boot script: its text, shellcheck's verdict, and real runs in a
// throwaway root (bubblewrap, never the machine's own /) with stubs for
// the package manager, systemd, Docker, swap and ip, and real curl, jq,
// openssl and coreutils fetching a signed release from caddy.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "executor/cloud/boot_script.h"
#include "executor/cloud/constants.h"
#include "executor/core/json.h"
#include "executor/core/release.h"
#include "executor/core/text.h"
#include "tests/support/nginx.h"
#include "tests/support/support.h"

namespace executor::cloud {
namespace test_boot_script {

namespace fs = std::filesystem;

const std::string LINK_KEY = "Zk3xQ9_-abcdefghijklmnopqrstuvwxyzABCDEFGHI";

std::map<std::string, std::string> test_keys() {
  return {{"test", trim(test::read_file(test::source_dir() / "tests/fixtures/release/test_release_key.pub"))}};
}

TEST(BootScript, TextIsTheGoldenOneAndShellcheckFindsNothing) {
  const std::string text =
      user_data("13.200.1.2", LINK_KEY, "test", "https://releases.zentrovia.in/executor/{channel}", test_keys());
  EXPECT_EQ(text, test::read_file(test::fixture("cloud/boot_script.golden")));
  test::TempDir dir;
  test::write_file(dir.path() / "user-data.sh", text);
  const test::CommandResult check = test::sh("shellcheck -s bash " + (dir.path() / "user-data.sh").string() + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;

  // An empty link key leaves the variable empty, the image name after it.
  const std::string keyless = user_data("13.200.1.2", "", "stable", RELEASES, test_keys());
  EXPECT_NE(keyless.find("-e EXECUTOR_LINK_KEY= -e EXECUTOR_ACME_PORT=8080"), std::string::npos);
  EXPECT_NE(keyless.find("https://releases.zentrovia.in/executor/stable/manifest.json"), std::string::npos);
}

// A release folder served by caddy and a root to run the script in.
struct BootRun : ::testing::Test {
  test::TempDir dir;
  test::TestCa ca = test::make_test_ca(dir.path() / "ca");
  test::Caddy caddy{dir.path() / "caddy", test::CaddyConfig{"file_server", ca.issue("releases", "127.0.0.1")}};
  fs::path root = dir.path() / "root";
  fs::path channel = caddy.www() / "dl/executor/stable";
  std::string artifact_sha;

  BootRun() {
    for (const char* d : {"etc", "var/log", "opt", "stubs", "stub-log", "sys/class/net/eth9"})
      fs::create_directories(root / d);
    test::write_file(root / "sys/class/net/eth9/address", "02:00:00:aa:bb:cc\n");
    // The merged-/usr layout, made once so that every run finds it in place.
    for (const char* d : {"bin", "sbin", "lib", "lib64"})
      fs::create_directory_symlink(std::string("usr/") + d, root / d);
    stub("apt-get", "");
    stub("systemctl", "");
    stub("docker", "if [ \"$1\" = build ]; then echo sha256:5f1e2d3c4b5a; fi\n");
    stub("ip", "echo 'default via 10.0.2.1 dev eth9 proto dhcp src 10.0.2.15 metric 100'\n");
    stub("fallocate", "touch \"${!#}\"\n");
    stub("mkswap", "");
    stub("swapon", "");
    fs::create_directories(channel);
    fs::create_directories(dir.path() / "build");
    test::write_file(dir.path() / "build/Dockerfile", "FROM scratch\nARG VERSION\n");
    const std::string tgz = (channel / "server-2.4.1-amd64.tgz").string();
    EXPECT_EQ(test::sh("tar -czf " + tgz + " -C " + (dir.path() / "build").string() + " .").status, 0);
    artifact_sha = sha256_file(tgz);
  }

  // A command that records its arguments and then does `body`.
  void stub(const std::string& name, const std::string& body) {
    const fs::path p = root / "stubs" / name;
    test::write_file(p, "#!/bin/bash\necho \"$*\" >> /stub-log/" + name + ".log\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  void publish(const Json& manifest, bool signed_by_release = true) {
    const std::string body = manifest.dump(2);
    test::write_file(channel / "manifest.json", body);
    const std::string key = test::read_file(test::source_dir() / "tests/fixtures/release/test_release_key.pem");
    test::write_file(channel / "manifest.sig",
                     sign_manifest(signed_by_release ? body : body + " ", key) + "\n");
  }

  Json manifest(const std::string& sha, const std::string& name = "server-linux-amd64") const {
    return Json{{"app", "executor"},
                {"version", "2.4.1"},
                {"artifacts", {{name, {{"url", "server-2.4.1-amd64.tgz"}, {"sha256", sha}}}}}};
  }

  test::CommandResult boot() {
    const std::string script = user_data("127.0.0.2", LINK_KEY, "stable", caddy.url("/dl/executor/{channel}"), test_keys());
    test::write_file(root / "user-data.sh", script);
    const std::string r = root.string();
    return test::sh("bwrap --bind " + r + " / --ro-bind /usr /usr --ro-bind /etc/ld.so.cache /etc/ld.so.cache" +
                    " --ro-bind /etc/alternatives /etc/alternatives --ro-bind /etc/ssl /etc/ssl" +
                    " --ro-bind " + ca.ca_cert.string() + " /ca.pem --dev /dev --proc /proc --tmpfs /tmp" +
                    " --clearenv --setenv PATH /stubs:/usr/bin:/usr/sbin --setenv CURL_CA_BUNDLE /ca.pem" +
                    " --setenv HOME /root bash /user-data.sh 2>&1");
  }
  std::string setup_log() const { return test::read_file(root / "var/log/zentrovia-executor-setup.log"); }
  bool docker_ran() const { return fs::exists(root / "stub-log/docker.log"); }
};

TEST_F(BootRun, ASignedReleaseIsBuiltAndStartedOnceSwapIsThere) {
  publish(manifest(artifact_sha));
  const test::CommandResult first = boot();
  ASSERT_EQ(first.status, 0) << first.output << setup_log();
  const std::string docker = test::read_file(root / "stub-log/docker.log");
  EXPECT_NE(docker.find("build -q --build-arg VERSION=2.4.1 -t zentrovia-executor:2.4.1 src\n"), std::string::npos)
      << docker;
  EXPECT_NE(docker.find("run -d --name executor --restart unless-stopped --memory 1500m -p 8770:8770 -p 80:8080 -v "
                        "executor-data:/data -e EXECUTOR_TLS=1 -e EXECUTOR_PUBLIC_HOST=127.0.0.2 -e "
                        "EXECUTOR_PUBLIC_IP=127.0.0.2 -e EXECUTOR_MAC=02:00:00:aa:bb:cc -e EXECUTOR_ALLOW_LIVE=1 -e "
                        "EXECUTOR_LINK_KEY=" + LINK_KEY +
                        " -e EXECUTOR_ACME_PORT=8080 -e EXECUTOR_BIND=0.0.0.0 zentrovia-executor:2.4.1\n"),
            std::string::npos)
      << docker;
  EXPECT_TRUE(fs::exists(root / "opt/zentrovia-executor/src/Dockerfile"));
  EXPECT_NE(test::read_file(root / "stub-log/apt-get.log").find("install -y -qq docker.io curl jq"),
            std::string::npos);
  EXPECT_EQ(test::read_file(root / "stub-log/systemctl.log"), "enable --now docker\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "swapfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = setup_log();
  EXPECT_TRUE(log.starts_with("start ")) << log;
  EXPECT_NE(log.find("\ndone 2.4.1 "), std::string::npos) << log;

  // Run again by hand: the swap file and its fstab line stay single.
  ASSERT_EQ(boot().status, 0) << setup_log();
  EXPECT_EQ(test::read_file(root / "etc/fstab"), "/swapfile none swap sw 0 0\n");
  EXPECT_EQ(test::read_file(root / "stub-log/mkswap.log"), "/swapfile\n");
}

TEST_F(BootRun, TheGeneralArtifactServesWhenNoneIsNamedForTheMachine) {
  publish(manifest(artifact_sha, "server"));
  ASSERT_EQ(boot().status, 0) << setup_log();
  EXPECT_TRUE(docker_ran());
}

TEST_F(BootRun, AnUnsignedManifestOrAWrongDigestStopsBeforeDocker) {
  struct Case {
    Json manifest;
    bool signed_by_release;
    bool downloaded;  // whether the artifact was fetched before the stop
  };
  const std::vector<Case> cases{
      {manifest(artifact_sha), false, false},
      {manifest(std::string(64, '0')), true, true},
      {Json{{"version", "2.4.1"}, {"artifacts", Json::object()}}, true, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(root / "opt/zentrovia-executor");
    publish(c.manifest, c.signed_by_release);
    const test::CommandResult run = boot();
    EXPECT_NE(run.status, 0) << c.manifest.dump();
    EXPECT_FALSE(docker_ran()) << c.manifest.dump();
    EXPECT_EQ(fs::exists(root / "opt/zentrovia-executor/server.tgz"), c.downloaded) << c.manifest.dump();
    EXPECT_EQ(setup_log().find("\ndone "), std::string::npos);
  }
  EXPECT_NE(setup_log().find("manifest.json is not signed by a release key"), std::string::npos);
}

}  // namespace test_boot_script
}  // namespace executor::cloud
