// The tray natively, over a fake icon facility: the status summary and the
// last-signal line, the balloons on an injected clock, the menu as built
// from the fields, one question at a time, quit and restart with and
// without the server, and the status, restart and quit against the real
// server program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/trayapp/tray.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_tray {

using trayapp::Icon;
using trayapp::Image;
using trayapp::MenuItem;
using trayapp::Summary;
using trayapp::Tray;

class FakeIcon : public Icon {
 public:
  explicit FakeIcon(std::vector<MenuItem> m) : menu(std::move(m)) {}
  void run(std::function<void(Icon&)> setup) override {
    std::thread([this, setup] { setup(*this); }).detach();
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return stopped; });
  }
  void stop() override {
    std::lock_guard<std::mutex> hold(m);
    stopped = true;
    cv.notify_all();
  }
  void show() override { shown = true; }
  void set_image(const Image& i) override {
    std::lock_guard<std::mutex> hold(m);
    image = i.path;
    ++updates;
  }
  void set_title(const std::string& t) override {
    std::lock_guard<std::mutex> hold(m);
    title = t;
  }
  void update_menu() override { ++menu_updates; }
  void balloon(const std::string& text, const std::string&) override {
    std::lock_guard<std::mutex> hold(m);
    balloons.push_back(text);
  }

  // The menu as a user would see it: visible items' texts, "-" for a
  // separator, "*" before the default, "[x]" on a checked one.
  std::vector<std::string> shown_items() const {
    std::vector<std::string> out;
    for (const auto& item : menu) {
      if (item.separator) {
        out.push_back("-");
        continue;
      }
      if (item.visible && !item.visible()) continue;
      out.push_back(std::string(item.is_default ? "*" : "") + (item.checked && item.checked() ? "[x]" : "") +
                    item.text());
    }
    return out;
  }
  void click(const std::string& text) {
    for (auto& item : menu)
      if (!item.separator && item.text() == text && item.action) return item.action();
    ADD_FAILURE() << "no item " << text;
  }

  std::vector<MenuItem> menu;
  mutable std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<bool> shown{false};
  std::string image, title;
  int updates = 0;
  std::atomic<int> menu_updates{0};
  std::vector<std::string> balloons;
};

class FakeFacility : public trayapp::Facility {
 public:
  std::set<std::string> missing;
  FakeIcon* last = nullptr;
  Image load_png(const std::string& path) override {
    const std::string name = fs::path(path).filename().string();
    if (missing.count(name)) throw std::runtime_error("cannot read " + path);
    return {name, nullptr};
  }
  std::unique_ptr<Icon> make_icon(const std::string&, const Image&, const std::string&,
                                  std::vector<MenuItem> menu) override {
    auto icon = std::make_unique<FakeIcon>(std::move(menu));
    last = icon.get();
    return icon;
  }
};

TEST(TraySummary, TellsTheStatusAsTheIconShowsIt) {
  const double wall = 1741336509;  // 2025-03-07 08:35:09 UTC, 14:05:09 at +05:30
  struct Case {
    const char* what;
    std::string status;  // JSON, "" for no answer
    double age;
    Summary want;
  } cases[] = {
      {"no answer, young", "", 89, {"off", "Starting\u2026", {}}},
      {"no answer, old", "", 90, {"off", "Not answering (restarting)", {}}},
      {"empty answer", "{}", 100, {"off", "Not answering (restarting)", {}}},
      {"standby",
       R"({"pair":{"paired":true,"active":false},"signal":{"enabled":true,"state":"error"}})",
       0,
       {"ok", "Standby: the other executor is active", {"Accounts ready: 0 of 0", "Strategies on: 0"}}},
      {"standby needing a login",
       R"({"pair":{"paired":true},"accounts":{"ready":1,"total":2,"need_login":["A"]}})",
       0,
       {"warn",
        "Standby: the other executor is active",
        {"Accounts ready: 1 of 2", "Broker login needed: A", "Strategies on: 0"}}},
      {"no source", R"({"signal":{"enabled":false,"state":"live"},"strategies_on":3})", 0,
       {"warn", "Running \u00b7 no signal source", {"Accounts ready: 0 of 0", "Strategies on: 3"}}},
      {"live, active backup",
       R"({"signal":{"enabled":true,"state":"live"},"pair":{"paired":true,"active":true,"role":"backup"}})",
       0,
       {"ok", "Running \u00b7 signal source connected (active backup)", {"Accounts ready: 0 of 0", "Strategies on: 0"}}},
      {"live, alone", R"({"signal":{"enabled":true,"state":"live"},"accounts":{"ready":2,"total":3}})", 0,
       {"ok", "Running \u00b7 signal source connected", {"Accounts ready: 2 of 3", "Strategies on: 0"}}},
      {"webhook", R"({"signal":{"enabled":true,"state":"webhook"}})", 0,
       {"ok", "Running \u00b7 waiting for webhook signals", {"Accounts ready: 0 of 0", "Strategies on: 0"}}},
      {"error without text", R"({"signal":{"enabled":true,"state":"error"}})", 0,
       {"bad", "Signal source not connected", {"Accounts ready: 0 of 0", "Strategies on: 0"}}},
      {"replaced with a long error, four logins",
       R"({"signal":{"enabled":true,"state":"replaced","error":")" + std::string(100, 'e') +
           R"("},"accounts":{"need_login":["A","B","C","D"]}})",
       0,
       {"bad",
        "Signal source not connected",
        {std::string(70, 'e'), "Accounts ready: 0 of 0", "Broker login needed: A, B, C\u2026", "Strategies on: 0"}}},
      {"connecting", R"({"signal":{"enabled":true}})", 0,
       {"warn", "Connecting to the signal source\u2026", {"Accounts ready: 0 of 0", "Strategies on: 0"}}},
      {"wrong types", R"({"signal":{"enabled":true,"state":"live","error":5},"accounts":[1,2],"strategies_on":"x"})", 0,
       {"ok", "Running \u00b7 signal source connected", {"Accounts ready: 0 of 0", "Strategies on: 0"}}},
      {"six lines",
       R"({"signal":{"enabled":true,"state":"error","error":{"code":1}},"accounts":{"ready":1,"total":1,"need_login":["A",7,"C"]},)"
       R"("strategies_on":4,"last_alert":"2025-03-07T14:05:09.123+05:30","kill_all":true})",
       0,
       {"bad",
        "Signal source not connected",
        {R"({"code":1})", "Accounts ready: 1 of 1", "Broker login needed: A, 7, C", "Strategies on: 4",
         "Last signal: 14:05", "New entries are stopped"}}},
      {"a last signal that is no date", R"({"signal":{"enabled":true,"state":"live"},"last_alert":"2025-13-40"})", 0,
       {"ok", "Running \u00b7 signal source connected", {"Accounts ready: 0 of 0", "Strategies on: 0"}}},
  };
  for (const auto& c : cases) {
    std::optional<Json> st;
    if (!c.status.empty()) st = Json::parse(c.status);
    const Summary got = trayapp::summarise(st, 1000, 1000 + c.age, wall);
    EXPECT_EQ(got.state, c.want.state) << c.what;
    EXPECT_EQ(got.head, c.want.head) << c.what;
    EXPECT_EQ(got.lines, c.want.lines) << c.what;
  }
}

TEST(TraySummary, LastSignalKeepsItsOwnClockAndEnglishMonths) {
  const double wall = 1741336509;  // 7 March 2025 at +05:30 and in UTC
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"2025-03-07T14:05:09.123+05:30", "14:05"},
      {"2025-03-06T23:59:00+05:30", "06 Mar 23:59"},
      {"2025-03-07T02:00:00Z", "02:00"},
      {"2025-03-08T01:00:00+1200", "08 Mar 01:00"},  // 8 March is today at +12:00
      {"2025-12-25 09:30", "25 Dec 09:30"},
      {"2024-02-29", "29 Feb 00:00"},
      {"2025-02-29", std::nullopt},
      {"2025-13-40", std::nullopt},
      {"2025-03-07T24:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-03-07T14:05+05:30x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trayapp::last_signal_text(c.text, wall), c.want) << c.text;
  // At -10:00 it is still 6 March: "today" follows the text's own offset.
  EXPECT_EQ(trayapp::last_signal_text("2025-03-06T22:00:00-10:00", wall), "22:00");
}

TEST(TraySummary, ProgramPathsCompareWithoutCaseOrSlashKind) {
  EXPECT_TRUE(trayapp::same_program("/opt/Zentrovia Executor/ZentroviaExecutor.exe",
                                    "\\opt\\zentrovia executor\\sub\\..\\.\\ZENTROVIAEXECUTOR.EXE"));
  EXPECT_FALSE(trayapp::same_program("/opt/a/ZentroviaExecutor.exe", "/opt/b/ZentroviaExecutor.exe"));
  EXPECT_EQ(trayapp::promote_icon("/opt/x.exe"), "not found");
}

// A tray over the fake facility, its clock in the test's hands, and a data
// folder whose ui.json points at `port`. What the tray's detached threads
// call lives in `sh`, which they keep alive past the test.
struct TrayRig : ::testing::Test {
  struct Shared {
    std::atomic<double> clock{1000};
    std::atomic<int> opened{0};
    std::mutex m;
    std::vector<std::string> asked, urls, log;
    std::function<bool(const std::string&, bool, bool)> answer = [](const std::string&, bool, bool) { return false; };
  };
  TempDir dir;
  fs::path data = dir.path() / "data";
  launcher::Control control;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();

  trayapp::TrayKit kit(double fallback = 20) {
    trayapp::TrayKit k;
    k.facility = facility;
    k.clock = [sh = sh] { return sh->clock.load(); };
    k.open_url = [sh = sh](const std::string& u) {
      std::lock_guard<std::mutex> hold(sh->m);
      sh->urls.push_back(u);
    };
    k.log = [sh = sh](const std::string& t) {
      std::lock_guard<std::mutex> hold(sh->m);
      sh->log.push_back(t);
    };
    k.quit_fallback_s = fallback;
    k.off_poll_s = 0.05;
    return k;
  }
  std::shared_ptr<Tray> make(std::optional<trayapp::Startup> startup = std::nullopt, double fallback = 20) {
    return Tray::create(
        data.string(), "1.2.3", control, [sh = sh] { ++sh->opened; },
        [sh = sh](const std::string& text, bool yesno, bool default_no) {
          std::function<bool(const std::string&, bool, bool)> answer;
          {
            std::lock_guard<std::mutex> hold(sh->m);
            sh->asked.push_back(text.substr(0, text.find('\n')) + (yesno ? "" : " (info)") + (default_no ? " (no)" : ""));
            answer = sh->answer;
          }
          return answer(text, yesno, default_no);
        },
        startup, kit(fallback));
  }
  void serve_at(int port, const std::string& token = "t") {
    fs::create_directories(data / "app");
    put_file(data / "app" / "ui.json", R"({"port": )" + std::to_string(port) + R"(, "token": ")" + token + R"("})");
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(sh->m);
    return sh->asked;
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> hold(sh->m);
    return sh->urls;
  }
};

TEST_F(TrayRig, AMissingImageFailsTheTrayAndTheMenuFollowsTheFields) {
  facility->missing = {"tray-bad.png"};
  EXPECT_THROW(make(), std::runtime_error);
  facility->missing.clear();
  auto tray = make();
  FakeIcon& icon = *facility->last;
  EXPECT_EQ(icon.shown_items(), (std::vector<std::string>{"Zentrovia Executor 1.2.3", "Starting\u2026", "-",
                                                           "*Open Zentrovia Executor", "Restart", "-", "Quit"}));
  bool on = true;
  auto with_startup = make(trayapp::Startup{[&] { return on; }, [&](bool v) {
                                              if (!v) throw std::runtime_error("Windows refused the shortcut.");
                                              on = v;
                                            }});
  FakeIcon& icon2 = *facility->last;
  EXPECT_EQ(icon2.shown_items()[5], "[x]Start with Windows");
  const int before = icon2.menu_updates;
  icon2.click("Start with Windows");
  EXPECT_TRUE(on) << "a failed change leaves the check mark on";
  EXPECT_EQ(asked(), (std::vector<std::string>{"Windows refused the shortcut. (info)"}));
  EXPECT_EQ(icon2.menu_updates, before + 1);
  icon.click("Open Zentrovia Executor");
  EXPECT_EQ(sh->opened, 1);
}

TEST_F(TrayRig, BalloonsComeOnceARunOfBadHasLastedAMinute) {
  auto tray = make();
  FakeIcon& icon = *facility->last;
  const std::string bad = "Signal source not connected";
  struct Step {
    const char* state;
    double at;
    std::vector<std::string> balloons;  // all so far
  } steps[] = {
      {"bad", 0, {}},
      {"bad", 55, {}},
      {"ok", 56, {}},  // 55 s of bad: none
      {"bad", 100, {}},
      {"bad", 160, {"Signal source not connected. Signals don't reach this executor until it reconnects."}},
      {"bad", 200, {"Signal source not connected. Signals don't reach this executor until it reconnects."}},
      {"ok", 205,
       {"Signal source not connected. Signals don't reach this executor until it reconnects.", "Connected again."}},
      {"bad", 300,
       {"Signal source not connected. Signals don't reach this executor until it reconnects.", "Connected again."}},
      {"bad", 360,
       {"Signal source not connected. Signals don't reach this executor until it reconnects.", "Connected again.",
        "Signal source not connected. Signals don't reach this executor until it reconnects."}},
      {"warn", 365,
       {"Signal source not connected. Signals don't reach this executor until it reconnects.", "Connected again.",
        "Signal source not connected. Signals don't reach this executor until it reconnects."}},
      {"ok", 370,
       {"Signal source not connected. Signals don't reach this executor until it reconnects.", "Connected again.",
        "Signal source not connected. Signals don't reach this executor until it reconnects."}},
  };
  for (const auto& s : steps) {
    tray->_balloons(s.state, bad, s.at);
    EXPECT_EQ(icon.balloons, s.balloons) << s.state << " at " << s.at;
  }
}

TEST_F(TrayRig, OneQuestionAtATimeAndTheFallbackStopsALateSupervisor) {
  auto gate = std::make_shared<std::mutex>();
  gate->lock();
  sh->answer = [gate](const std::string&, bool, bool) {
    std::lock_guard<std::mutex> wait(*gate);
    return true;
  };
  auto tray = make(std::nullopt, 0.3);
  FakeIcon& icon = *facility->last;
  icon.click("Quit");
  EXPECT_FALSE(tray->_ask("another", [] {}));
  icon.click("Restart");
  tray->window_closed();
  // No server answers and the supervisor has not registered yet.
  auto stops = std::make_shared<std::atomic<int>>(0);
  gate->unlock();
  for (int i = 0; i < 200 && !tray->quitting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(tray->quitting());
  EXPECT_EQ(asked(), (std::vector<std::string>{"Quit Zentrovia Executor?"}));
  control.fill([stops] { ++*stops; }, [] {}, nullptr);
  for (int i = 0; i < 200 && *stops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*stops, 1) << "the fall-back stops the supervisor that registered meanwhile";
  {
    std::lock_guard<std::mutex> hold(icon.m);
    EXPECT_EQ(icon.title, "Zentrovia Executor: closing\u2026");
    EXPECT_EQ(icon.image, "tray-off.png");
  }
  tray->window_closed();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(asked().size(), 1u) << "no window-closed question once quitting";
}

TEST_F(TrayRig, TheWindowClosedQuestionDefaultsToNoAndNoKeepsRunning) {
  auto tray = make();
  tray->window_closed();
  // The question's thread frees the one permit once No came back.
  for (int i = 0; i < 200 && !tray->_ask("probe", [] {}); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(tray->quitting());
  const auto q = asked();
  ASSERT_GE(q.size(), 1u);
  EXPECT_EQ(q[0], "The Zentrovia Executor window is closed. Quit Zentrovia Executor too? (no)");
  tray->stop();
  tray->window_closed();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_LE(asked().size(), 2u) << "nothing is asked after stop";
}

TEST_F(TrayRig, TheCloudItemOpensOnlyAWebAddress) {
  auto tray = make();
  FakeIcon& icon = *facility->last;
  tray->_open_cloud();  // no ui.json
  EXPECT_TRUE(urls().empty());
  EXPECT_EQ(icon.balloons, (std::vector<std::string>{"The cloud executor isn't set up on this computer"}));

  serve_at(9);
  for (const std::string url : {"file:///C:/Windows/system32/calc.exe", "C:\\Windows\\notepad.exe", "http://1.2.3.4/",
                                "https://", "https://203.0.113.7:8770/link/signin?t=x"}) {
    trayapp::TrayKit k = kit();
    k.http = [url](const platform::HttpAsk& ask) {
      EXPECT_EQ(ask.url, "http://127.0.0.1:9/local/cloud_open");
      return platform::HttpReply{200, Json{{"url", url}}.dump()};
    };
    auto t = Tray::create(data.string(), "1", control, [] {}, [](const std::string&, bool, bool) { return false; },
                          std::nullopt, k);
    t->_open_cloud();
    const bool web = url.rfind("https://", 0) == 0 && url.size() > 8;
    EXPECT_EQ(facility->last->balloons.size(), web ? 0u : 1u) << url;
  }
  EXPECT_EQ(urls(), (std::vector<std::string>{"https://203.0.113.7:8770/link/signin?t=x"}));
}

TEST_F(TrayRig, AgainstTheServerStatusRestartAndQuit) {
  const int port = free_port();
  ServerRun server({"--data", data.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_serving(data, port)) << server.output();
  auto tray = make();
  FakeIcon& icon = *facility->last;
  tray->start();
  for (int i = 0; i < 400 && tray->view().state == "off"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(icon.shown);
  EXPECT_NE(tray->view().state, "off") << server.output();
  {
    std::lock_guard<std::mutex> hold(sh->m);
    ASSERT_FALSE(sh->log.empty());
    EXPECT_EQ(sh->log.front(), "tray icon shown");
  }
  EXPECT_NE(tray->view().version, "1.2.3") << "the server's version replaces the launcher's";
  {
    std::lock_guard<std::mutex> hold(icon.m);
    EXPECT_EQ(icon.title.rfind("Zentrovia Executor\n", 0), 0u);
  }
  // The cloud route answers 409 here: the notice, no browser.
  tray->_open_cloud();
  EXPECT_TRUE(urls().empty());
  tray->_do_restart();
  EXPECT_EQ(server.wait_exit(30), 75);

  ServerRun again({"--data", data.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_serving(data, port)) << again.output();
  tray->_do_quit();
  EXPECT_EQ(again.wait_exit(30), 0);
  tray->stop();
}

TEST_F(TrayRig, AWrongTokenIsNoAnswer) {
  const int port = free_port();
  ServerRun server({"--data", data.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_serving(data, port)) << server.output();
  const std::string real = ui_token(data);
  serve_at(port, "wrong");
  EXPECT_FALSE(trayapp::call(data.string(), "/local/status"));
  serve_at(port, real);
  auto st = trayapp::call(data.string(), "/local/status");
  ASSERT_TRUE(st && st->is_object());
  EXPECT_TRUE(st->contains("version"));
  call(port, "POST", "/local/quit", real, "{}");
  server.wait_exit(30);
}

}  // namespace test_tray
}  // namespace executor::test

#include "desktop/winapp/window.h"

namespace executor::test {
namespace test_tray {

TEST(AppWindow, SevenArgumentsAndAWatcherThatCountsEachClose) {
  EXPECT_EQ(winapp::window_args("C:/Program Files/Edge/msedge.exe", "http://127.0.0.1:8770/local/signin?t=x",
                                "/d/Zentrovia Executor"),
            (std::vector<std::string>{"C:/Program Files/Edge/msedge.exe", "--app=http://127.0.0.1:8770/local/signin?t=x",
                                      "--user-data-dir=/d/Zentrovia Executor/app/window", "--no-first-run",
                                      "--no-default-browser-check", "--disable-sync", "--window-size=1280,860"}));
  // Looks: never seen, seen, gone, gone, seen, gone, then stopped.
  const std::vector<bool> looks{false, true, false, false, true, false};
  std::size_t at = 0;
  int closed = 0;
  platform::Waker stop;
  winapp::watch_window(
      [&] {
        const bool v = looks[at++];
        if (at == looks.size()) stop.wake();
        return v;
      },
      [&] { ++closed; }, stop, 0.001);
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(at, looks.size());
}

}  // namespace test_tray
}  // namespace executor::test
