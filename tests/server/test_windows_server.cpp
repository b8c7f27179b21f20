// The Windows server program under Wine, driven over HTTP from this side of
// the loopback: a fresh data folder, the local API with the token from
// ui.json, a paper test alert followed to its position, and a quit that ends
// the process with 0; then the desktop program's launcher (under Xvfb) with
// the same server as its child, started again after a restart. The cases run where the Windows build holds the
// server (EXECUTOR_WINDOWS_BIN names that build's bin folder, as the
// "windows" tests of ctest set it); elsewhere each says why it did not run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "executor/core/json.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_windows_server {

const Json FUT = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2031-03-27"}, {"lot_size", 75}};

// What is missing for these cases, or empty text.
std::string missing(const fs::path& bin) {
  if (bin.empty()) return "EXECUTOR_WINDOWS_BIN is not set (scripts/build-windows builds the Windows server)";
  if (!fs::exists(bin / "zentrovia-executor-server.exe"))
    return (bin / "zentrovia-executor-server.exe").string() + " is not built (scripts/build-windows builds it)";
  if (sh("command -v wine && command -v xvfb-run").status != 0)
    return "wine or xvfb-run is not installed (scripts/install-deps --tests installs them)";
  return "";
}

// The Windows form of a path of this machine, as Wine maps it.
std::string windows_path(const fs::path& p) {
  std::string out = "Z:" + fs::absolute(p).string();
  for (auto& c : out) c = c == '/' ? '\\' : c;
  return out;
}

class WindowsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* b = std::getenv("EXECUTOR_WINDOWS_BIN");
    bin = b ? fs::path(b) : fs::path();
    if (std::string why = missing(bin); !why.empty()) GTEST_SKIP() << "the Windows server did not run: " << why;
    // One Wine prefix for the build, made by its first use; no Mono or Gecko
    // installer dialogs, no Wine chatter in the server's output.
    const char* prefix = std::getenv("WINEPREFIX");
    wine_env = {{"WINEPREFIX", prefix ? std::string(prefix) : (bin.parent_path() / "wineprefix").string()},
                {"WINEARCH", "win64"},
                {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                {"WINEDEBUG", "-all"}};
  }

  std::unique_ptr<ServerRun> start(const fs::path& data, int port) {
    return std::make_unique<ServerRun>(
        std::vector<std::string>{(bin / "zentrovia-executor-server.exe").string(), "--data", windows_path(data),
                                 "--port", std::to_string(port)},
        wine_env, "/usr/bin/wine");
  }

  fs::path bin;
  std::map<std::string, std::optional<std::string>> wine_env;
};

Json positions(int port, const fs::path& jar) {
  HttpReply r = request(port, HttpCall{"GET", "/api/positions", {}, std::nullopt, jar});
  return r.status == 200 ? loads(r.body) : Json();
}

TEST_F(WindowsServer, ServesTradesOnPaperAndQuitsWithZero) {
  TempDir data;
  const int port = free_port();
  auto srv = start(data.path(), port);
  // Wine's first start of a prefix makes it, which takes a while.
  ASSERT_TRUE(wait_serving(data.path(), port, "", 180)) << srv->output();
  const std::string token = ui_token(data.path());
  EXPECT_EQ(token.size(), 32u);

  HttpReply status = call(port, "GET", "/local/status", token);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(loads(status.body).is_object()) << status.body;
  EXPECT_EQ(call(port, "GET", "/local/status", "not-the-token").status, 403);

  // The first admin, then a paper test alert to one lot held.
  const fs::path jar = data.path() / "cookies";
  const Json admin = {{"username", "desk"}, {"password", "correct horse battery"}};
  HttpReply setup = request(port, HttpCall{"POST", "/api/setup", {}, admin.dump(), jar});
  ASSERT_EQ(setup.status, 200) << setup.body;
  HttpReply alert = request(port, HttpCall{"POST", "/api/test-alert", {}, Json{{"inst", FUT}, {"target_lots", 1}}.dump(), jar});
  ASSERT_EQ(alert.status, 200) << alert.body;

  Json held;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& row : positions(port, jar))
      if (row.value("qty", 0) == 75) held = row;
    if (!held.is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(held.is_null()) << positions(port, jar).dump() << "\n" << srv->output();

  HttpReply quit = call(port, "POST", "/local/quit", token, "{}");
  EXPECT_EQ(quit.status, 200) << quit.body;
  EXPECT_EQ(srv->wait_exit(60), 0) << srv->output();
  // The next start on the same folder finds the data and the lock free.
  auto again = start(data.path(), port);
  ASSERT_TRUE(wait_serving(data.path(), port, token, 60)) << again->output();
  bool kept = false;
  for (const auto& row : positions(port, jar)) kept = kept || row.value("qty", 0) == 75;
  EXPECT_TRUE(kept) << positions(port, jar).dump();
  EXPECT_EQ(call(port, "POST", "/local/quit", ui_token(data.path()), "{}").status, 200);
  EXPECT_EQ(again->wait_exit(60), 0) << again->output();
}

// A data folder named in letters that no ANSI code page holds together
// (Cyrillic and Chinese): the server makes it and keeps its database, key
// and ui.json in it, and nothing under a name the code page made of it; the
// desktop program's child, told the folder through EXECUTOR_DATA, reads the
// same database and logs there.
TEST_F(WindowsServer, ADataFolderNamedOutsideTheCodePageHoldsItsFiles) {
  TempDir root;
  const fs::path data = root.path() / fs::path(u8"Zentrovia-\u0434\u0430\u043d\u043d\u044b\u0435-\u6570\u636e");
  const int port = free_port();
  // Wine reads the command line and the environment in the Unix locale.
  wine_env["LANG"] = "C.UTF-8";
  wine_env["LC_ALL"] = "C.UTF-8";
  auto srv = start(data, port);
  ASSERT_TRUE(wait_serving(data, port, "", 180)) << srv->output();
  HttpReply auth = request(port, HttpCall{"GET", "/api/auth"});
  ASSERT_EQ(auth.status, 200) << auth.body;
  EXPECT_EQ(loads(auth.body).value("setup", true), false) << auth.body;
  const Json admin = {{"username", "desk"}, {"password", "correct horse battery"}};
  HttpReply setup = request(port, HttpCall{"POST", "/api/setup", {}, admin.dump(), root.path() / "cookies"});
  ASSERT_EQ(setup.status, 200) << setup.body;
  for (const char* name : {"executor.db", "vault.key", "app/ui.json", "app/executor.lock"})
    EXPECT_TRUE(fs::is_regular_file(data / name)) << name;
  const std::string first = ui_token(data);
  EXPECT_EQ(call(port, "POST", "/local/quit", first, "{}").status, 200);
  EXPECT_EQ(srv->wait_exit(60), 0) << srv->output();
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(root.path())) beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{data.filename().string(), "cookies"}));

  auto env = wine_env;
  env["EXECUTOR_DATA"] = windows_path(data);
  env["EXECUTOR_PORT"] = std::to_string(port);
  ServerRun child({(bin / "ZentroviaExecutor.exe").string(), "--child"}, env, "/usr/bin/wine");
  ASSERT_TRUE(wait_serving(data, port, first, 60)) << child.output();
  auth = request(port, HttpCall{"GET", "/api/auth"});
  EXPECT_EQ(loads(auth.body).value("setup", false), true) << auth.body;
  EXPECT_EQ(call(port, "POST", "/local/quit", ui_token(data), "{}").status, 200);
  EXPECT_EQ(child.wait_exit(60), 0) << child.output();
  const std::string log = read_file(data / "app" / "executor.log");
  EXPECT_NE(log.find("is serving"), std::string::npos) << log;

  // Serving HTTPS: the built-in certificate written into the folder and
  // loaded from it.
  auto tls_env = wine_env;
  tls_env["EXECUTOR_TLS"] = "1";
  ServerRun tls(
      {(bin / "zentrovia-executor-server.exe").string(), "--data", windows_path(data), "--port", std::to_string(port)},
      tls_env, "/usr/bin/wine");
  HttpCall secure{"GET", "/api/auth"};
  secure.https = true;
  HttpReply over_tls;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && tls.wait_exit(0) == std::nullopt) {
    over_tls = request(port, secure);
    if (over_tls.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(over_tls.status, 200) << tls.output();
  EXPECT_EQ(loads(over_tls.body).value("setup", false), true) << over_tls.body;
  EXPECT_TRUE(fs::is_regular_file(data / "tls" / "cert.pem"));
  HttpCall quit{"POST", "/local/quit", {"X-Local-Token: " + ui_token(data)}, "{}"};
  quit.https = true;
  EXPECT_EQ(request(port, quit).status, 200);
  EXPECT_EQ(tls.wait_exit(60), 0) << tls.output();
}

TEST_F(WindowsServer, TheLauncherRunsTheServerAsItsChildAndStartsItAgainAfterARestart) {
  TempDir data;
  const int port = free_port();
  auto env = wine_env;
  env["EXECUTOR_DATA"] = windows_path(data.path());
  env["EXECUTOR_PORT"] = std::to_string(port);
  env["EXECUTOR_NO_BROWSER"] = "1";
  env["EXECUTOR_NO_TRAY"] = "1";
  env["EXECUTOR_NO_SHORTCUTS"] = "1";
  ServerRun launcher({"-a", "/usr/bin/wine", (bin / "ZentroviaExecutor.exe").string(), "--background"}, env,
                     "/usr/bin/xvfb-run");
  ASSERT_TRUE(wait_serving(data.path(), port, "", 180)) << launcher.output();
  const std::string first = ui_token(data.path());

  // 75 asks the supervisor for a new start: a new child, with a new token.
  EXPECT_EQ(call(port, "POST", "/local/restart", first, "{}").status, 200);
  ASSERT_TRUE(wait_serving(data.path(), port, first, 90)) << launcher.output();
  EXPECT_FALSE(launcher.wait_exit(0)) << "the launcher ended with the child";

  // A quit ends the child with 0, and the launcher with it.
  EXPECT_EQ(call(port, "POST", "/local/quit", ui_token(data.path()), "{}").status, 200);
  EXPECT_EQ(launcher.wait_exit(60), 0) << launcher.output();
  const std::string log = read_file(data.path() / "app" / "executor.log");
  EXPECT_NE(log.find("is serving"), std::string::npos) << log;
  EXPECT_EQ(log.find("This build has no server."), std::string::npos) << log;
}

}  // namespace test_windows_server
}  // namespace executor::test
