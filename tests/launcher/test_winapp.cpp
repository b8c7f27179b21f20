// The desktop program's entry and launcher mode natively: the modes, the
// child's environment and log, the folders and addresses from ui.json, the
// readiness probe, the start-up failure text, the launcher lock across
// processes, the quit request against the real program, and the
// self-check.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/platform/desktop.h"
#include "desktop/winapp/entry.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/paths.h"
#include "executor/brokers/registry.h"
#include "executor/core/link_token.h"
#include "executor/core/util.h"
#include "executor/diagnostics/selfcheck.h"
#include "tests/launcher/launcher_rig.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"

namespace executor::test {
namespace test_winapp {

using namespace std::chrono_literals;
using namespace executor::winapp;
using Clock = std::chrono::steady_clock;

TEST(DesktopEntry, TheFirstModeWordWinsAndAnyOtherWordIsTheLauncher) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {{}, Mode::launcher},
      {{"--background"}, Mode::launcher},
      {{"x", "--background"}, Mode::launcher},
      {{"--Child"}, Mode::launcher},
      {{"--quit", "--child"}, Mode::child},
      {{"--selfcheck", "--quit"}, Mode::selfcheck},
      {{"--uninstall", "--quit"}, Mode::quit},
      {{"--uninstall"}, Mode::uninstall},
      {{"--port", "9000", "--child"}, Mode::child},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.args), c.mode) << ::testing::PrintToString(c.args);
}

TEST(DesktopEntry, TheChildEnvironmentSetsTheKindAndDefaultsLiveTradingOnlyWhenInstalled) {
  struct Case {
    bool installed;
    std::optional<std::string> inherited;
    std::string kind;
    std::optional<std::string> live;
  };
  const std::vector<Case> cases = {{false, std::nullopt, "", std::nullopt},
                                   {false, "1", "", "1"},
                                   {true, std::nullopt, "windows-setup", "1"},
                                   {true, "0", "windows-setup", "0"},
                                   {true, "", "windows-setup", ""}};
  for (const auto& c : cases) {
    ScopedEnv env("EXECUTOR_ALLOW_LIVE", c.inherited);
    env.set("EXECUTOR_UPDATE_KIND", "bundle").set("EXECUTOR_DATA", "/elsewhere").set("ZX_OTHER", "kept");
    const auto e = child_env("/d/Rāhul data", c.installed);
    EXPECT_EQ(e.at("EXECUTOR_UPDATE_KIND"), c.kind);
    EXPECT_EQ(e.at("EXECUTOR_DATA"), "/d/Rāhul data");
    EXPECT_EQ(e.at("ZX_OTHER"), "kept");
    const auto live = e.find("EXECUTOR_ALLOW_LIVE");
    EXPECT_EQ(live == e.end() ? std::nullopt : std::optional(live->second), c.live) << c.installed;
  }
}

TEST(DesktopPaths, FoldersFollowTheEnvironment) {
  ScopedEnv env("HOME", "/home/Rāhul");
  struct Case {
    std::optional<std::string> local, install, data;
    std::string want_install, want_data;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "/home/Rāhul/AppData/Local/Programs/Zentrovia Executor",
       "/home/Rāhul/AppData/Local/Executor/data"},
      {"", "", "", "/home/Rāhul/AppData/Local/Programs/Zentrovia Executor", "/home/Rāhul/AppData/Local/Executor/data"},
      {"/l", std::nullopt, "/d x", "/l/Programs/Zentrovia Executor", "/d x"},
      {"/l", "/opt/ZX", std::nullopt, "/opt/ZX", "/l/Executor/data"},
  };
  for (const auto& c : cases) {
    ScopedEnv e("LOCALAPPDATA", c.local);
    e.set("EXECUTOR_INSTALL_DIR", c.install).set("EXECUTOR_DATA", c.data);
    EXPECT_EQ(install_dir(), c.want_install);
    EXPECT_EQ(installed_exe(), c.want_install + "/ZentroviaExecutor.exe");
    EXPECT_EQ(winapp::data_dir(), c.want_data);
  }
}

TEST(DesktopPaths, TheServerAddressComesFromUiJsonOrTheDefaultPort) {
  TempDir dir;
  const fs::path ui = dir.path() / "app" / "ui.json";
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> env_port;
    std::string url;
  };
  const std::vector<Case> cases = {
      {R"({"scheme": "https", "port": 8443, "token": "t"})", std::nullopt, "https://127.0.0.1:8443/"},
      {R"({"port": 8771})", std::nullopt, "http://127.0.0.1:8771/"},
      {R"({"port": "8771"})", std::nullopt, "http://127.0.0.1:8771/"},
      {R"({"port": "abc"})", std::nullopt, "http://127.0.0.1:8770/"},
      {R"([8771])", std::nullopt, "http://127.0.0.1:8770/"},
      {"not json", "9001", "http://127.0.0.1:9001/"},
      {std::nullopt, std::nullopt, "http://127.0.0.1:8770/"},
      {std::nullopt, "9001", "http://127.0.0.1:9001/"},
  };
  for (const auto& c : cases) {
    fs::remove(ui);
    if (c.file) put_file(ui, *c.file);
    ScopedEnv e("EXECUTOR_PORT", c.env_port);
    EXPECT_EQ(ui_url(dir.str()), c.url) << c.file.value_or("(none)");
  }
}

TEST(DesktopPaths, TheSignInAddressCarriesAFreshTokenUnderTheWindowKey) {
  TempDir dir;
  const fs::path ui = dir.path() / "app" / "ui.json";
  for (const char* without : {R"({"port": 8771})", R"({"port": 8771, "token": ""})", R"({"port": 8771, "token": 5})",
                              R"({"port": 8771, "token": null})"}) {
    put_file(ui, without);
    EXPECT_EQ(signin_url(dir.str()), "http://127.0.0.1:8771/") << without;
  }
  put_file(ui, R"({"port": 8771, "token": "tok"})");
  const std::string a = signin_url(dir.str()), b = signin_url(dir.str());
  const std::string prefix = "http://127.0.0.1:8771/local/signin?t=";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  EXPECT_NE(a, b);
  UsedNonces used;
  EXPECT_TRUE(link_token_ok(window_key("tok"), a.substr(prefix.size()), used));
  EXPECT_EQ(a.find(window_key("tok")), std::string::npos) << "the key itself stays off the command line";
}

// A loopback listener that answers every request with `status` after
// `delay`.
class Answerer {
 public:
  Answerer(int status, std::chrono::milliseconds delay) : status_(status), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
        std::this_thread::sleep_for(delay_);
        const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~Answerer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int status_;
  std::chrono::milliseconds delay_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DesktopPaths, OnlyA200WithinTheTimeOutAnswers) {
  Answerer ok(200, 0ms), refused(401, 0ms), slow(200, 2500ms);
  EXPECT_TRUE(answers(ok.url()));
  EXPECT_FALSE(answers(refused.url()));
  const auto t0 = Clock::now();
  EXPECT_FALSE(answers(slow.url()));
  EXPECT_LT(Clock::now() - t0, 2400ms);
  EXPECT_FALSE(answers("http://127.0.0.1:" + std::to_string(free_port()) + "/"));
}

TEST(DesktopEntry, AStartUpFailureIsOneTextForTheUser) {
  const std::string blocked_tail =
      "\n\nThis usually means your antivirus has blocked Zentrovia Executor. Open your antivirus, restore or allow "
      "Zentrovia Executor (look in its quarantine or blocked items), then start Zentrovia Executor again.";
  const auto denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(friendly(fs::filesystem_error("open", "/d/Rāhul/app/launcher.lock", denied)),
            "Windows refused access to:\n/d/Rāhul/app/launcher.lock" + blocked_tail);
  EXPECT_EQ(friendly(fs::filesystem_error("open", denied)),
            "Windows refused access to:\na file of Zentrovia Executor" + blocked_tail);
  EXPECT_EQ(friendly(std::system_error(denied, "x")),
            "Windows refused access to:\na file of Zentrovia Executor" + blocked_tail);
  const std::string long_text = std::string(299, 'x') + "ā" + std::string(100, 'y');
  EXPECT_EQ(friendly(std::runtime_error(long_text)),
            "Zentrovia Executor could not start: std::runtime_error: " + std::string(299, 'x') + "ā");
  EXPECT_EQ(friendly(fs::filesystem_error("gone", "/x", std::make_error_code(std::errc::no_such_file_or_directory)))
                .rfind("Zentrovia Executor could not start: std::filesystem::__cxx11::filesystem_error: ", 0),
            0u);
}

TEST(DesktopEntry, TheProgramPathIsTheFirstWordWhenItNamesAFile) {
  TempDir dir;
  put_file(dir.path() / "Rāhul app" / "ZentroviaExecutor.exe", "");
  put_file(dir.path() / "Rāhul app" / "Other.EXE", "");
  const std::string reported = "/reported/ZentroviaExecutor.exe";
  const std::string folder = (dir.path() / "Rāhul app").string();
  EXPECT_EQ(program_file(folder + "/ZentroviaExecutor", reported), folder + "/ZentroviaExecutor.exe");
  EXPECT_EQ(program_file(folder + "/Other.EXE", reported), folder + "/Other.EXE");
  EXPECT_EQ(program_file(folder + "/Missing", reported), reported);
  EXPECT_EQ(program_file("", reported), reported);
}

TEST(DesktopEntry, AnEscapedErrorIsACrashEntryAndExitCodeOne) {
  TempDir dir;
  ScopedEnv env("TEMP", std::nullopt);
  Program p;
  p.data_dir = [&] { return dir.str(); };
  p.launcher = [](const std::string&, const std::string&, bool) -> int { throw std::runtime_error("no tray today"); };
  // No app folder yet: no entry is written, the code is still 1.
  EXPECT_EQ(desktop_main({}, p), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "app"));
  fs::create_directories(dir.path() / "app");
  EXPECT_EQ(desktop_main({"--background"}, p), 1);
  const std::string log = read_file(dir.path() / "app" / "launcher.log");
  EXPECT_NE(log.find(" stopped: std::runtime_error: no tray today\n"), std::string::npos) << log;
  // An error from the server is written down like any other; one before the
  // hand-over (the log cannot be opened) ends the child with 1 and no entry.
  p.server = [](const std::vector<std::string>&) -> int { throw std::runtime_error("server gone"); };
  auto child_code = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(desktop_main({"--child"}, p));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(child_code(), 1);
  const std::string after_server = read_file(dir.path() / "app" / "launcher.log");
  EXPECT_NE(after_server.find(" stopped: std::runtime_error: server gone\n"), std::string::npos) << after_server;
  fs::remove(dir.path() / "app" / "executor.log");
  fs::create_directories(dir.path() / "app" / "executor.log");
  EXPECT_EQ(child_code(), 1);
  EXPECT_EQ(read_file(dir.path() / "app" / "launcher.log"), after_server);
}

TEST(DesktopEntry, TheSelfCheckReportGoesToTempElseTheDataFolder) {
  TempDir dir, temp;
  Program p;
  p.data_dir = [&] { return dir.str(); };
  p.selfcheck = [] { return selfcheck::Result{false, {}}; };
  for (const std::optional<std::string>& t : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("TEMP", t);
    EXPECT_EQ(desktop_main({"--selfcheck", "--quit"}, p), 1);
    EXPECT_EQ(read_file(dir.path() / "zexec-selfcheck.txt"), "\n");
  }
  ScopedEnv env("TEMP", temp.str());
  p.selfcheck = [] { return selfcheck::Result{true, {"ok   a", "ok   b"}}; };
  EXPECT_EQ(desktop_main({"--selfcheck"}, p), 0);
  EXPECT_EQ(read_file(temp.path() / "zexec-selfcheck.txt"), "ok   a\nok   b\n");
}

// Holds the launcher lock in another process until killed.
struct LockHolder {
  pid_t pid = -1;
  explicit LockHolder(const std::string& data) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      Lock l(data);
      const char ok = l.acquire(0) ? '1' : '0';
      [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    ::close(ready[0]);
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~LockHolder() { end(); }
};

TEST(DesktopLauncher, TheLockKeepsOneHolderAcrossProcesses) {
  TempDir dir;
  const std::string data = (dir.path() / "Rāhul data").string();
  Lock probe(data);
  EXPECT_TRUE(fs::is_directory(dir.path() / "Rāhul data" / "app"));
  {
    LockHolder other(data);
    auto t0 = Clock::now();
    EXPECT_FALSE(probe.acquire(0));
    EXPECT_LT(Clock::now() - t0, 200ms);
    t0 = Clock::now();
    EXPECT_FALSE(probe.acquire(1));
    EXPECT_GE(Clock::now() - t0, 1s);
    other.end();
  }
  EXPECT_TRUE(probe.acquire(0));
  Lock second(data);
  EXPECT_FALSE(second.acquire(0)) << "a second open in the same process conflicts";
  probe.release();
  EXPECT_TRUE(second.acquire(0));
  EXPECT_EQ(fs::file_size(second.path), 0u);
}

TEST(DesktopLauncher, QuitRunningWaitsForTheLockOrGivesUp) {
  TempDir dir;
  const std::string data = dir.str();
  auto t0 = Clock::now();
  EXPECT_TRUE(quit_running(data, 5));
  EXPECT_LT(Clock::now() - t0, 1s);
  // A launcher that never ends, and a ui.json whose server is not there.
  put_file(dir.path() / "app" / "ui.json", R"({"port": )" + std::to_string(free_port()) + R"(, "token": "x"})");
  LockHolder stuck(data);
  t0 = Clock::now();
  EXPECT_FALSE(quit_running(data, 1.2));
  EXPECT_GE(Clock::now() - t0, 1200ms);
  EXPECT_LT(Clock::now() - t0, 4s);
}

TEST(DesktopLauncher, ASecondLauncherGivesWayWithZero) {
  TempDir dir;
  const std::string data = dir.str();
  LockHolder first(data);
  LauncherOptions o;
  o.lock_wait_s = 0.6;
  o.second_sleep_s = 0.3;
  // The opener's thread outlives the call.
  auto opened = std::make_shared<std::atomic<int>>(0);
  o.parts.open_window = [opened](const std::string&) { ++*opened; };
  for (bool background : {true, false}) {
    const auto t0 = Clock::now();
    EXPECT_EQ(run_launcher("/nowhere/ZentroviaExecutor", data, background, o), 0);
    EXPECT_GE(Clock::now() - t0, background ? 600ms : 900ms);
  }
  EXPECT_EQ(*opened, 0) << "no server answered";
}

TEST(DesktopLauncher, TheLauncherRunsItsProgramAsTheChildUntilItEndsWithZero) {
  LauncherRig r;
  r.plan({{75, 0}, {0, 0}});
  LauncherOptions o;
  o.timings = LauncherRig::quick();
  const std::string data = r.data.string();
  EXPECT_EQ(run_launcher(r.stub.string(), data, true, o), 0);
  const auto runs = r.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("args=--child pwd=" + r.dir.str() + " "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find("data=" + data + " "), std::string::npos) << runs[0];
  // The lock came free with the launcher.
  EXPECT_TRUE(Lock(data).acquire(0));
}

// The real program: its child runs the server with the arguments that are
// not "--child", logging into executor.log, rotated once past 20 MiB; the
// quit mode stops a running launcher.
struct DesktopProgram : ::testing::Test {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path app = data / "app";
  int port = free_port();

  std::optional<int> child_run(const std::vector<std::string>& args) {
    ServerRun child(args, {{"EXECUTOR_DATA", data.string()}}, "zentrovia-executor");
    if (!wait_serving(data, port)) return std::nullopt;
    call(port, "POST", "/local/quit", ui_token(data), "{}");
    return child.wait_exit(30);
  }
};

TEST_F(DesktopProgram, TheChildHandsItsOtherArgumentsToTheServerAndRotatesABigLog) {
  fs::create_directories(app);
  for (long long size : {LOG_LIMIT, LOG_LIMIT + 1}) {
    fs::remove(app / "executor.log.1");
    {
      std::ofstream(app / "executor.log", std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(app / "executor.log", static_cast<std::uintmax_t>(size));
    EXPECT_EQ(child_run({"--child", "--port", std::to_string(port), "--child"}), 0);
    const bool rotated = size > LOG_LIMIT;
    EXPECT_EQ(fs::exists(app / "executor.log.1"), rotated) << size;
    if (rotated) {
      EXPECT_EQ(fs::file_size(app / "executor.log.1"), static_cast<std::uintmax_t>(size));
    }
    const auto now = fs::file_size(app / "executor.log");
    EXPECT_EQ(now > static_cast<std::uintmax_t>(size), !rotated) << "appended to the kept log";
    EXPECT_GT(now, 0u);
  }
}

TEST_F(DesktopProgram, QuitStopsARunningLauncherAndItsServer) {
  ServerRun launcher({}, {{"EXECUTOR_DATA", data.string()}, {"EXECUTOR_PORT", std::to_string(port)}},
                     "zentrovia-executor");
  ASSERT_TRUE(wait_serving(data, port)) << launcher.output();
  ServerRun quit({"--quit"}, {{"EXECUTOR_DATA", data.string()}}, "zentrovia-executor");
  EXPECT_EQ(quit.wait_exit(40), 0) << quit.output();
  EXPECT_EQ(launcher.wait_exit(10), 0) << launcher.output();
}

TEST_F(DesktopProgram, TheSelfCheckLoadsEveryPartAndNamesAMissingOne) {
  ServerRun check({"--selfcheck"}, {{"EXECUTOR_DATA", data.string()}, {"TEMP", dir.str()}}, "zentrovia-executor");
  EXPECT_EQ(check.wait_exit(60), 0) << check.output();
  const std::string report = read_file(dir.path() / "zexec-selfcheck.txt");
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 11u) << report;
  for (const auto& l : lines) EXPECT_EQ(l.rfind("ok   ", 0), 0u) << l;
  EXPECT_EQ(lines[0], "ok   executor.app");
  EXPECT_EQ(lines[10], "ok   " + std::to_string(brokers::DRIVERS.size()) + " broker drivers");

  const auto [ok, missing] = selfcheck::run({.web_folder = dir.str()});
  EXPECT_FALSE(ok);
  ASSERT_EQ(missing.size(), 11u);
  EXPECT_EQ(missing[0].rfind("FAIL executor.app: std::filesystem::__cxx11::filesystem_error: ", 0), 0u) << missing[0];
  EXPECT_NE(missing[0].find("index.html"), std::string::npos);
  for (size_t i = 1; i < missing.size(); ++i) EXPECT_EQ(missing[i].rfind("ok   ", 0), 0u) << missing[i];
}

}  // namespace test_winapp
}  // namespace executor::test
