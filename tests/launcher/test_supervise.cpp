// The supervisor over stub children with short timings: the exit codes,
// the back-off and its reset, busy waits, stop and restart from a thread and
// by a signal (also mid-wait), and each kind's rollback.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/launcher/supervise.h"
#include "executor/core/release.h"
#include "tests/launcher/launcher_rig.h"

namespace executor::test {
namespace test_supervise {

using namespace launcher;
using namespace std::chrono_literals;

struct Rig : LauncherRig {
  int go(Kind kind = Kind::bundle, Control* control = nullptr, std::optional<fs::path> exe = std::nullopt) {
    SuperviseOptions o;
    o.timings = quick();
    o.control = control;
    o.exe_path = exe;
    o.on_healthy = [this] { ++healthy_calls; };
    return supervise(data, kind, child(), o);
  }
  // Waits until the stub has been started `n` times.
  bool started(size_t n, double seconds = 10) const {
    for (int i = 0; i < seconds * 100; ++i) {
      if (runs().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void unverified(const std::string& v, const std::optional<std::string>& previous) const {
    State st;
    st.current = v;
    st.unverified = v;
    st.previous = previous;
    save_state(data, st);
  }
  int healthy_calls = 0;
};

TEST(Supervise, ExitCodesDecideWhatComesNext) {
  struct Case {
    std::vector<std::pair<int, double>> plan;
    size_t runs;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {{{0, 0}}, 1, {}},
      // A restart without a staged release starts again at once.
      {{{75, 0}, {0, 0}}, 2, {}},
      {{{76, 0}, {76, 0}, {0, 0}}, 3,
       {"another executor is still running here; trying again in 0.2 s",
        "another executor is still running here; trying again in 0.2 s"}},
      // The back-off grows and keeps its last step.
      {{{1, 0}, {3, 0}, {1, 0}, {2, 0}, {0, 0}}, 5,
       {"executor stopped (code 1) after 0 s; starting again in 0.1 s",
        "executor stopped (code 3) after 0 s; starting again in 0.2 s",
        "executor stopped (code 1) after 0 s; starting again in 0.3 s",
        "executor stopped (code 2) after 0 s; starting again in 0.3 s"}},
      // A run that stayed up resets the count; busy exits do not count.
      {{{1, 0}, {76, 0}, {1, 0}, {1, 0.8}, {1, 0}, {0, 0}}, 6,
       {"executor stopped (code 1) after 0 s; starting again in 0.1 s",
        "another executor is still running here; trying again in 0.2 s",
        "executor stopped (code 1) after 0 s; starting again in 0.2 s",
        "executor stopped (code 1) after 1 s; starting again in 0.1 s",
        "executor stopped (code 1) after 0 s; starting again in 0.2 s"}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.plan(c.plan);
    EXPECT_EQ(r.go(), 0);
    EXPECT_EQ(r.runs().size(), c.runs) << c.plan.size();
    EXPECT_EQ(r.log(), c.log) << c.plan.size();
  }
}

TEST(Supervise, AKilledChildCountsAsACrash) {
  Rig r;
  put_file(r.stub.parent_path() / "kill.sh", "#!/bin/sh\n[ -f '" + r.dir.str() + "/killed' ] && exit 0\ntouch '" +
                                                   r.dir.str() + "/killed'\nkill -9 $$\n");
  fs::permissions(r.stub.parent_path() / "kill.sh", fs::perms::owner_all);
  SuperviseOptions o;
  o.timings = LauncherRig::quick();
  EXPECT_EQ(supervise(r.data, Kind::bundle,
                      [&](const State&) { return platform::Command{{(r.dir.path() / "kill.sh").string()}, {}, {}}; }, o),
            0);
  EXPECT_EQ(r.log(), std::vector<std::string>{"executor stopped (code -9) after 0 s; starting again in 0.1 s"});
}

TEST(Supervise, ANewVersionIsProvenOnceItStaysUp) {
  Rig r;
  r.unverified("2.0.0", "1.0.0");
  r.plan({{1, 0.8}, {0, 0}});
  EXPECT_EQ(r.go(), 0);
  State st = load_state(r.data);
  EXPECT_FALSE(st.unverified);
  EXPECT_EQ(st.current, "2.0.0");
  EXPECT_TRUE(st.bad.empty());
  EXPECT_EQ(r.log().front(), "2.0.0 is up");
  EXPECT_EQ(r.healthy_calls, 1);
}

TEST(Supervise, ABundleThatDoesNotStayUpIsRolledBackAtOnce) {
  Rig r;
  put_file(r.app() / "1.0.0" / "executor" / std::string(BUNDLE_ENTRY), "");
  r.unverified("2.0.0", "1.0.0");
  r.plan({{1, 0}, {0, 0}});
  EXPECT_EQ(r.go(), 0);
  State st = load_state(r.data);
  EXPECT_EQ(st.current, "1.0.0");
  EXPECT_FALSE(st.previous || st.unverified);
  EXPECT_EQ(st.bad, std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(r.log(), std::vector<std::string>{"2.0.0 did not stay up: rolled back to 1.0.0"});
  Json rb = loads(read_file(r.app() / "rolled_back.json"));
  EXPECT_EQ(rb["bad"], "2.0.0");
  EXPECT_EQ(rb["back_to"], "1.0.0");
  EXPECT_EQ(rb["at"].get<std::string>().size(), 19u);
  EXPECT_EQ(r.runs().size(), 2u);

  // The previous folder gone: back to the built-in version; a version that is
  // already bad is not listed twice.
  Rig gone;
  State s;
  s.current = s.unverified = "2.0.0";
  s.previous = "1.0.0";
  s.bad = {"2.0.0"};
  save_state(gone.data, s);
  EXPECT_FALSE(rollback(gone.data, s, Kind::bundle));
  EXPECT_EQ(load_state(gone.data).bad, std::vector<std::string>{"2.0.0"});
  EXPECT_FALSE(load_state(gone.data).current);
  EXPECT_EQ(gone.log().back(), "2.0.0 did not stay up: rolled back to the built-in version");
  EXPECT_TRUE(loads(read_file(gone.app() / "rolled_back.json"))["back_to"].is_null());
}

TEST(Supervise, AWindowsSetupRollbackRunsOnlyTheSetupItChecked) {
  struct Case {
    std::optional<std::string> recorded;  // the digest apply_next kept, if any
    bool runs;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"match", true}, Case{"0000", false}}) {
    Rig r;
    const fs::path setup = setups_dir(r.data) / "ZentroviaExecutorSetup-1.0.0.exe";
    put_file(setup, "#!/bin/sh\necho \"$*\" > '" + r.dir.str() + "/setup-ran'\n");
    fs::permissions(setup, fs::perms::owner_all);
    State st;
    st.current = st.unverified = "2.0.0";
    st.previous = "1.0.0";
    if (c.recorded) st.setup_sha256["1.0.0"] = *c.recorded == "match" ? sha256_file(setup.string()) : *c.recorded;
    save_state(r.data, st);
    r.plan({{1, 0}, {0, 0}});
    EXPECT_EQ(r.go(Kind::windows_setup), 0);
    State after = load_state(r.data);
    EXPECT_EQ(after.bad, std::vector<std::string>{"2.0.0"});
    EXPECT_FALSE(after.unverified);
    if (c.runs) {
      EXPECT_EQ(r.runs().size(), 1u);
      EXPECT_EQ(after.current, "1.0.0");
      EXPECT_FALSE(after.previous);
      EXPECT_EQ(loads(read_file(r.app() / "rolled_back.json"))["back_to"], "1.0.0");
      EXPECT_EQ(r.log(), (std::vector<std::string>{"2.0.0 did not stay up: putting 1.0.0 back",
                                                   "running ZentroviaExecutorSetup-1.0.0.exe (roll back from 2.0.0)"}));
      EXPECT_EQ(loads(read_file(r.app() / "setup_started.json"))["why"], "roll back from 2.0.0");
      for (int i = 0; i < 100 && !fs::exists(r.dir.path() / "setup-ran"); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(read_file(r.dir.path() / "setup-ran"), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE=1\n");
    } else {
      // Nothing was put back: no rollback is announced, and the failed
      // version starts again (from now on under the back-off).
      EXPECT_EQ(r.runs().size(), 2u);
      EXPECT_EQ(after.current, "2.0.0");
      EXPECT_FALSE(fs::exists(r.app() / "rolled_back.json"));
      EXPECT_EQ(r.log(), (std::vector<std::string>{
                             "2.0.0 did not stay up, and the previous Setup isn't here to put it back"}));
    }
  }
}

TEST(Supervise, AWindowsProgramRollbackKeepsTheFailedFile) {
  Rig r;
  const fs::path exe = r.dir.path() / "P" / "ZentroviaExecutor.exe";
  put_file(exe, "new");
  put_file(beside(exe, ".old.exe"), "old");
  put_file(beside(exe, ".bad.exe"), "older failure");
  State st;
  st.current = st.unverified = "2.0.0";
  st.previous = "1.0.0";
  EXPECT_FALSE(rollback(r.data, st, Kind::windows_x64, exe));
  EXPECT_EQ(read_file(exe), "old");
  EXPECT_EQ(read_file(beside(exe, ".bad.exe")), "new");
  EXPECT_FALSE(fs::exists(beside(exe, ".old.exe")));
  EXPECT_EQ(load_state(r.data).current, "1.0.0");
}

TEST(Supervise, RestartsOfANewVersionNeitherProveNorRollItBack) {
  Rig r;
  r.unverified("2.0.0", "1.0.0");
  r.plan({{1, 5}, {0, 0}});
  Control control;
  std::thread t([&] {
    ASSERT_TRUE(r.started(1));
    control.restart();
  });
  EXPECT_EQ(r.go(Kind::bundle, &control), 0);
  t.join();
  EXPECT_EQ(r.runs().size(), 2u);
  EXPECT_EQ(r.log(), std::vector<std::string>{"restarted from the tray"});
  EXPECT_EQ(load_state(r.data).unverified, "2.0.0");
  ASSERT_TRUE(control.proc && control.proc->get());
}

TEST(Supervise, AStopEndsTheRunningChild) {
  for (bool by_signal : {false, true}) {
    Rig r;
    r.plan({{0, 30}});
    Control control;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread t([&] {
      ASSERT_TRUE(r.started(1));
      std::this_thread::sleep_for(100ms);
      if (by_signal)
        ::kill(::getpid(), SIGTERM);
      else
        control.stop();
    });
    EXPECT_EQ(r.go(Kind::bundle, &control), 0);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << by_signal;
    EXPECT_EQ(r.runs().size(), 1u);
  }
}

TEST(Supervise, AStopDuringAWaitStartsNothingMore) {
  for (bool by_signal : {false, true}) {
    for (int code : {1, 76}) {
      Rig r;
      SuperviseOptions o;
      o.timings = {0.6, 30, {30}};
      Control control;
      o.control = &control;
      r.plan({{code, 0}});
      std::thread t([&] {
        ASSERT_TRUE(r.started(1));
        std::this_thread::sleep_for(200ms);
        if (by_signal)
          ::kill(::getpid(), SIGTERM);
        else
          control.stop();
      });
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(supervise(r.data, Kind::bundle, r.child(), o), 0);
      t.join();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
      EXPECT_EQ(r.runs().size(), 1u) << code << by_signal;
    }
  }
}

TEST(Supervise, ARestartDuringAWaitStartsAtOnce) {
  Rig r;
  SuperviseOptions o;
  o.timings = {0.6, 30, {30}};
  Control control;
  o.control = &control;
  r.plan({{1, 0}, {0, 0}});
  std::thread t([&] {
    ASSERT_TRUE(r.started(1));
    std::this_thread::sleep_for(200ms);
    control.restart();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(supervise(r.data, Kind::bundle, r.child(), o), 0);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(r.runs().size(), 2u);
  EXPECT_EQ(r.log().back(), "restarted from the tray");
}

TEST(Supervise, AMissingChildProgramEndsTheSupervisor) {
  Rig r;
  SuperviseOptions o;
  o.timings = LauncherRig::quick();
  auto child = [&](const State&) { return platform::Command{{(r.dir.path() / "nothing").string()}, {}, {}}; };
  EXPECT_THROW(supervise(r.data, Kind::bundle, child, o), std::system_error);
  auto no_folder = [&](const State&) {
    return platform::Command{{r.stub.string()}, {}, (r.dir.path() / "gone").string()};
  };
  EXPECT_THROW(supervise(r.data, Kind::bundle, no_folder, o), std::system_error);
}

TEST(Supervise, AStagedSetupEndsTheLauncher) {
  Rig r;
  const fs::path setup = r.dir.path() / "ZentroviaExecutorSetup-2.0.0.exe";
  put_file(setup, "#!/bin/sh\nexit 0\n");
  fs::permissions(setup, fs::perms::owner_all);
  put_file(r.app() / "next.json", dumps(Json{{"version", "2.0.0"}, {"kind", "windows-setup"}, {"path", setup.string()},
                                               {"sha256", sha256_file(setup.string())}, {"from", "1.0.0"}}));
  r.plan({{75, 0}, {0, 0}});
  EXPECT_EQ(r.go(Kind::windows_setup), 0);
  EXPECT_EQ(r.runs().size(), 1u);
  EXPECT_EQ(load_state(r.data).unverified, "2.0.0");
}

}  // namespace test_supervise
}  // namespace executor::test
