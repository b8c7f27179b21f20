// The desktop program under Wine and Xvfb: the message box pressed by a
// helper, launcher mode with a stand-in server child, and the real
// ZentroviaExecutor.exe in its other modes.
#include "desktop/platform/desktop.h"
#include "desktop/winapp/entry.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/paths.h"
#include "tests/windows/win_rig.h"

namespace executor::wintest {
namespace {

// What press_box saw: title, default button id and text.
struct Seen {
  std::string title, text;
  int default_id = 0;
};
// Reads the file press_box wrote by cutting fixed prefixes: "title=" is 6 characters, "default=" 8
// and "text=" 5. The text comes last and is taken to the end of the file, so it may hold line
// breaks.
Seen seen(const fs::path& file) {
  Seen s;
  std::istringstream in(read(file));
  std::string line;
  std::getline(in, line);
  s.title = line.substr(6);
  std::getline(in, line);
  s.default_id = std::stoi(line.substr(8));
  std::stringstream rest;
  rest << in.rdbuf();
  s.text = rest.str().substr(5);
  return s;
}

TEST(WinMessage, TheBoxAnswersByTheButtonPressed) {
  struct Case {
    bool yesno, default_no;
    std::string press;
    bool answer;
    int default_id;
  };
  // Ids are 1 OK, 6 Yes, 7 No. An information box has just OK, so `default_no` changes nothing
  // there and the answer is true; in the last row the default button is No, so pressing "default"
  // gives 7 and false.
  const std::vector<Case> cases = {{false, false, "1", true, 1},
                                   {false, true, "default", true, 1},
                                   {true, false, "6", true, 6},
                                   {true, false, "7", false, 6},
                                   {true, true, "default", false, 7}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press + (c.yesno ? " question" : " information") + (c.default_no ? " default No" : ""));
    const fs::path out = dir.path() / "seen.txt";
    // Without this, a case whose box was never seen could read the result of the case before it.
    fs::remove(out);
    // The helper has to be started first, because message() blocks this thread until the box is
    // answered. It looks for the box every 100 ms, 200 times at most.
    auto presser = start({helper("press_box"), c.press, text_of(out)});
    EXPECT_EQ(winapp::message("Rāhul, go on?", winapp::DISPLAY, c.yesno, c.default_no), c.answer);
    // press_box ends with 0 only after it has written the file and clicked, so the file is
    // complete from here on; 1 would mean that it found no box.
    ASSERT_EQ(presser->wait_for(20), 0);
    const Seen s = seen(out);
    EXPECT_EQ(s.title, "Zentrovia Executor");
    EXPECT_EQ(s.text, "Rāhul, go on?");
    EXPECT_EQ(s.default_id, c.default_id);
  }
}

// Launcher mode in this process (no window, no tray) with the stand-in
// child: the app window opens once it answers, a restart starts it again,
// and the quit request ends the launcher with 0.
TEST(WinLauncher, RunsTheChildUntilAQuitAndOpensTheWindowOnce) {
  TempDir dir;
  const std::string data = text_of(dir.path() / "data");
  const fs::path exe = dir.path() / path_of("Program ā") / "ZentroviaExecutor.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(path_of(helper("fake_server")), exe);
  std::atomic<int> opened{0};
  std::string opened_with;
  winapp::LauncherOptions o;
  o.parts.open_window = [&](const std::string& d) {
    // Runs while this thread waits. The string is set before the atomic counter goes up, so once
    // `opened` reads 1 it can be read without a lock.
    opened_with = winapp::signin_url(d);
    ++opened;
  };
  std::atomic<int> rc{-1};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread launcher([&] { rc = winapp::run_launcher(text_of(exe), data, false, o); });
  ASSERT_TRUE(wait_until([&] { return opened == 1; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Only the start of the address is compared; the token after "t=" is left open.
  EXPECT_EQ(opened_with.rfind(winapp::ui_url(data) + "local/signin?t=", 0), 0u) << opened_with;

  const auto starts = [&] { return read(path_of(data) / "starts.txt"); };
  platform::HttpAsk restart{.method = "POST", .url = winapp::ui_url(data) + "local/restart", .headers = {},
                            .body = "{}", .timeout_s = 5};
  EXPECT_EQ(platform::http_status(restart), 200);
  // One start writes "kind=windows-setup live=1\n", 26 bytes, and two write 52, so more than 40
  // means that the second child has started.
  ASSERT_TRUE(wait_until([&] { return starts().size() > 40; }, 20s)) << starts();
  // The address is worked out again on each try, as the restarted child binds a new free port and
  // rewrites ui.json.
  ASSERT_TRUE(wait_until([&] { return winapp::answers(winapp::ui_url(data)); }, 20s));
  EXPECT_TRUE(winapp::quit_running(data, 30));
  launcher.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(opened, 1);
  // Exactly two lines: the quit must not lead to a third start, and the restarted child must get
  // the same variables as the first.
  EXPECT_EQ(starts(), "kind=windows-setup live=1\nkind=windows-setup live=1\n");
}

// The real program file.
struct WinProgram : ::testing::Test {
  // Declared first because `data` and `app` are built from it, in this order.
  TempDir dir;
  std::string data = text_of(dir.path() / path_of("Rāhul data"));
  fs::path app = path_of(data) / "app";

  std::optional<int> run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                         double wait_s = 60) {
    std::vector<std::string> argv{helper("ZentroviaExecutor")};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an entry that is there already, so a test can pass its own EXECUTOR_DATA;
    // otherwise the program works in this test's folder.
    env.emplace("EXECUTOR_DATA", data);
    return start(argv, env_with(env))->wait_for(wait_s);
  }
};

TEST_F(WinProgram, TheChildSaysThereIsNoServerInItsLog) {
  EXPECT_EQ(run({"--child", "--child", "--port", "9000"}), 1);
  EXPECT_EQ(read(app / "executor.log"), "This build has no server.\r\n");
}

TEST_F(WinProgram, TheSelfCheckReportsTheMissingServerInElevenLines) {
  // TEMP points into the test's folder, which is where the report is then read from.
  EXPECT_EQ(run({"--selfcheck", "--quit"}, {{"TEMP", dir.str()}}), 1);
  const std::string report = read(dir.path() / "zexec-selfcheck.txt");
  std::vector<std::string> lines;
  // Each line must end with \r\n; a last line without it fails the assertion instead of being
  // counted.
  for (size_t at = 0; at < report.size();) {
    const size_t end = report.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << report;
    lines.push_back(report.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 11u) << report;
  EXPECT_EQ(lines[0], "FAIL executor.app: NoServer: This build has no server.");
  for (const auto& l : lines) EXPECT_EQ(l.rfind("FAIL ", 0), 0u) << l;
}

TEST_F(WinProgram, QuitWithNoLauncherEndsAtOnceWithZero) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(fs::is_directory(path_of(data))) << "the data folder is made in every mode";
}

TEST_F(WinProgram, ASecondStartInTheBackgroundGivesWayAfterTheLockWait) {
  // The lock is held by this process for the whole test, so the started program can't get it
  // however long it tries.
  winapp::Lock held(data);
  ASSERT_TRUE(held.acquire(0));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"--background"}), 0);
  // A lower bound: the program has to keep trying for the lock before it gives way, and an
  // immediate exit with 0 would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(fs::exists(app / "launcher.log"));
}

TEST_F(WinProgram, TheUninstallHintAndARefusedDataFolderAreBoxes) {
  const fs::path out = dir.path() / "seen.txt";
  // Started before the program, since run() returns only when the program has ended, and that
  // needs its box pressed.
  auto presser = start({helper("press_box"), "1", text_of(out)});
  EXPECT_EQ(run({"--uninstall"}), 0);
  ASSERT_EQ(presser->wait_for(20), 0);
  EXPECT_EQ(seen(out).text, "To remove Zentrovia Executor, run its Setup again, or uninstall it from Settings > Apps.");

  // The launcher lock cannot be opened: the access text, exit code 1 and a
  // crash entry.
  fs::create_directories(app / "launcher.lock");
  // The first box's text is still in this file and could otherwise pass for the second's.
  fs::remove(out);
  presser = start({helper("press_box"), "1", text_of(out)});
  EXPECT_EQ(run({"--background"}), 1);
  ASSERT_EQ(presser->wait_for(20), 0);
  const std::string text = seen(out).text;
  // The path must appear in full, but the advice is compared only up to "This usually means".
  EXPECT_EQ(text.rfind("Windows refused access to:\n" + text_of(app / "launcher.lock") + "\n\nThis usually means", 0),
            0u)
      << text;
  const std::string log = read(app / "launcher.log");
  // The type name is spelt with libstdc++'s inline namespace __cxx11, so this check is tied to
  // that standard library.
  EXPECT_NE(log.find(" stopped: std::filesystem::__cxx11::filesystem_error: "), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

}  // namespace
}  // namespace executor::wintest
