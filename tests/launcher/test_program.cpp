// zentrovia-executor over the real server with its updates on loopback
// nginx: an install ends the server with 75 and the next child runs from the
// bundle's folder; a bundle that does not stay up is rolled back and never
// handed over again; SIGTERM ends the launcher and its child with 0; one
// launcher per data folder.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/launcher/files.h"
#include "executor/core/release.h"
#include "executor/core/version.h"
#include "executor/updates/updater.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "tests/launcher/launcher_rig.h"
#include "tests/support/nginx.h"
#include "tests/support/server_run.h"

namespace executor::test {
namespace test_program {

using namespace std::chrono_literals;

const std::string NEXT = "99.0.0";
const std::string PW = "a long enough password 1";

struct Launched {
  TempDir dir;
  fs::path data = dir.path() / "data";
  TempDir web_dir;
  Nginx web{web_dir.path(), NginxConfig{}};
  int port = free_port();
  std::optional<ServerRun> launcher;

  Launched() {
    fs::create_directories(web.www() / "rel");
    fs::create_directories(data);
    Store store((data / "executor.db").string());
    Settings settings(store);
    // The update loop stays off: the test asks for the check and the install.
    settings.update(Json{{"updates", {{"url", web.url("/rel/manifest.json")}, {"enabled", false}}}});
  }

  void start() {
    launcher.emplace(std::vector<std::string>{},
                     std::map<std::string, std::optional<std::string>>{
                         {"EXECUTOR_DATA", data.string()}, {"EXECUTOR_PORT", std::to_string(port)}},
                     "zentrovia-executor");
  }

  // A bundle for this platform whose program is `program`, published signed.
  void publish(const fs::path& program) {
    TempDir src;
    put_file(src.path() / "executor" / std::string(BUNDLE_ENTRY), "VERSION = \"" + NEXT + "\"\n");
    fs::create_directories(src.path() / "zexec");
    fs::copy_file(program, src.path() / "zexec" / "zexec");
    fs::copy(fs::path(EXECUTOR_TEST_BIN_DIR) / "web", src.path() / "zexec" / "web", fs::copy_options::recursive);
    const fs::path tgz = web.www() / "rel" / "b.tgz";
    CommandResult r = sh("tar -czf " + tgz.string() + " -C " + src.str() + " executor zexec");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string body =
        dumps(Json{{"app", "executor"},
                   {"version", NEXT},
                   {"artifacts", {{"bundle-" + platform_tag(), {{"url", "b.tgz"}, {"sha256", sha256_file(tgz.string())}}}}}});
    put_file(web.www() / "rel" / "manifest.json", body);
    put_file(web.www() / "rel" / "manifest.sig",
               sign_manifest(body, read_file(fixture("release/test_release_key.pem"))) + "\n");
  }

  HttpReply admin(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return request(port, HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt,
                                  dir.path() / "admin.jar"});
  }
  void sign_in() {
    HttpReply r = admin("POST", "/api/setup", Json{{"password", PW}});
    if (r.status != 200) r = admin("POST", "/api/login", Json{{"username", "admin"}, {"password", PW}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The server child's program file, from the pid its lock file names.
  fs::path child_program() const {
    Json lock = loads(read_file(data / "app" / "executor.lock"));
    return fs::read_symlink("/proc/" + std::to_string(lock["pid"].get<long long>()) + "/exe");
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const std::string& l : LauncherRig::lines(data / "app" / "launcher.log")) out.push_back(l.substr(20));
    return out;
  }
  void install() {
    HttpReply checked = admin("POST", "/api/updates/check");
    ASSERT_EQ(checked.status, 200) << checked.body;
    ASSERT_EQ(loads(checked.body)["staged"]["version"], NEXT) << checked.body;
    HttpReply r = admin("POST", "/api/updates/install", Json{{"anyway", true}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  bool wait_log(const std::string& line, double seconds = 60) const {
    for (int i = 0; i < seconds * 10; ++i) {
      auto l = log();
      if (std::find(l.begin(), l.end(), line) != l.end()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST(LauncherProgram, AnInstalledBundleRunsFromItsFolderAndSigtermEndsBoth) {
  Launched l;
  l.start();
  ASSERT_TRUE(wait_serving(l.data, l.port)) << l.launcher->output();
  EXPECT_EQ(l.child_program(), fs::path(EXECUTOR_TEST_BIN_DIR) / "zentrovia-executor");
  // A second launcher on the same data folder ends at once with 0.
  ServerRun second({}, {{"EXECUTOR_DATA", l.data.string()}, {"EXECUTOR_PORT", std::to_string(l.port)}},
                   "zentrovia-executor");
  EXPECT_EQ(second.wait_exit(30), 0);

  l.publish(fs::path(EXECUTOR_TEST_BIN_DIR) / "zentrovia-executor");
  l.sign_in();
  const std::string token = ui_token(l.data);
  l.install();
  ASSERT_TRUE(wait_serving(l.data, l.port, token, 60)) << l.launcher->output();
  const fs::path bundle = l.data / "app" / NEXT;
  EXPECT_EQ(l.child_program(), bundle / "zexec" / "zexec");
  const long long child = loads(read_file(l.data / "app" / "executor.lock"))["pid"].get<long long>();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/cwd"), bundle);
  launcher::State st = launcher::load_state(l.data);
  EXPECT_EQ(st.current, NEXT);
  EXPECT_EQ(st.previous, VERSION);
  EXPECT_EQ(st.unverified, NEXT);
  EXPECT_EQ(l.log(), std::vector<std::string>{"installed " + NEXT + " (was " + VERSION + ")"});

  ASSERT_EQ(::kill(l.launcher->pid(), SIGTERM), 0);
  EXPECT_EQ(l.launcher->wait_exit(60), 0) << l.launcher->output();
  EXPECT_NE(::kill(static_cast<pid_t>(child), 0), 0);
  // The child stopped as a quit does (its output goes to executor.log).
  const std::string child_log = read_file(l.data / "app" / "executor.log");
  EXPECT_NE(child_log.find("stopped: asked to stop (SIGTERM)"), std::string::npos) << child_log;
}

TEST(LauncherProgram, ABundleThatFailsIsRolledBackAndNotHandedOverAgain) {
  Launched l;
  const fs::path failing = l.dir.path() / "failing";
  put_file(failing, "#!/bin/sh\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  l.publish(failing);
  l.start();
  ASSERT_TRUE(wait_serving(l.data, l.port)) << l.launcher->output();
  l.sign_in();
  const std::string token = ui_token(l.data);
  l.install();
  ASSERT_TRUE(l.wait_log(NEXT + " did not stay up: rolled back to the built-in version")) << l.launcher->output();
  ASSERT_TRUE(wait_serving(l.data, l.port, token, 60)) << l.launcher->output();
  EXPECT_EQ(l.child_program(), fs::path(EXECUTOR_TEST_BIN_DIR) / "zentrovia-executor");
  launcher::State st = launcher::load_state(l.data);
  EXPECT_EQ(st.bad, std::vector<std::string>{NEXT});
  EXPECT_FALSE(st.current);
  EXPECT_FALSE(fs::exists(l.data / "app" / "rolled_back.json"));

  l.sign_in();
  HttpReply checked = l.admin("POST", "/api/updates/check");
  ASSERT_EQ(checked.status, 200);
  EXPECT_TRUE(loads(checked.body)["staged"].is_null()) << checked.body;
  EXPECT_EQ(l.admin("POST", "/api/updates/install", Json{{"anyway", true}}).status, 409);

  ASSERT_EQ(::kill(l.launcher->pid(), SIGTERM), 0);
  EXPECT_EQ(l.launcher->wait_exit(60), 0) << l.launcher->output();
  Store store((l.data / "executor.db").string());
  EXPECT_NE(dumps(store.kv().get("notices")).find("Update " + NEXT + " didn't start properly, so the executor went back to "
                                             "its built-in version. It won't be installed again."),
            std::string::npos);
}

}  // namespace test_program
}  // namespace executor::test
