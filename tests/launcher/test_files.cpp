// The launcher's state file and log, staged releases by kind, the kept
// Setup programs.
#include <gtest/gtest.h>

#include "desktop/launcher/apply.h"
#include "desktop/launcher/files.h"
#include "executor/core/release.h"
#include "tests/launcher/launcher_rig.h"

namespace executor::test {
namespace test_files {

using namespace launcher;

TEST(LauncherState, UnusableFilesGiveTheDefaultsAndStayUntouched) {
  const std::vector<std::string> contents = {"", "{\"current\": ", "[1, 2]", "\"1.0.0\"", "{\"current\": \"\xff\xfe\"}"};
  for (const std::string& text : contents) {
    LauncherRig r;
    put_file(r.app() / "state.json", text);
    State st = load_state(r.data);
    EXPECT_FALSE(st.current || st.previous || st.unverified) << text;
    EXPECT_TRUE(st.bad.empty()) << text;
    EXPECT_EQ(read_file(r.app() / "state.json"), text);
  }
  LauncherRig r;
  State st = load_state(r.data);
  EXPECT_FALSE(st.current);
  EXPECT_FALSE(fs::exists(r.app() / "state.json"));
}

TEST(LauncherState, OtherMembersSurviveASaveAndNoTemporaryFileRemains) {
  LauncherRig r;
  put_file(r.app() / "state.json", "{\"bad\": [\"1.0.0\"], \"note\": {\"x\": 1}}");
  State st = load_state(r.data);
  EXPECT_EQ(st.bad, std::vector<std::string>{"1.0.0"});
  st.current = "1.1.0\xc3\xa9";
  save_state(r.data, st);
  EXPECT_EQ(read_file(r.app() / "state.json"),
            "{\"current\": \"1.1.0\\u00e9\", \"previous\": null, \"unverified\": null, \"bad\": [\"1.0.0\"], "
            "\"note\": {\"x\": 1}}");
  EXPECT_FALSE(fs::exists(r.app() / "state.json.tmp"));
  EXPECT_EQ(load_state(r.data).current, st.current);
}

TEST(LauncherState, AFullDiskKeepsTheOldState) {
  LauncherRig r;
  State st;
  st.current = "1.0.0";
  save_state(r.data, st);
  fs::create_symlink("/dev/full", r.app() / "state.json.tmp");
  st.current = "2.0.0";
  EXPECT_THROW(save_state(r.data, st), std::system_error);
  EXPECT_EQ(load_state(r.data).current, "1.0.0");
}

TEST(LauncherLog, LinesCarryTheTimeAndAFailureIsDropped) {
  LauncherRig r;
  _log(r.data, "one");
  _log(r.data, "two");
  auto lines = LauncherRig::lines(r.app() / "launcher.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 19u + 1 + 3);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[1].substr(20), "two");
  LauncherRig blocked;
  fs::create_directories(blocked.app() / "launcher.log");
  _log(blocked.data, "lost");
  EXPECT_TRUE(fs::is_directory(blocked.app() / "launcher.log"));
}

struct Staging : LauncherRig {
  void stage(const Json& record) { put_file(app() / "next.json", dumps(record)); }
  fs::path bundle(const std::string& version) {
    fs::path d = app() / version;
    put_file(d / "executor" / std::string(BUNDLE_ENTRY), "VERSION = \"" + version + "\"\n");
    return d;
  }
  // A stand-in for the Setup program: records its arguments and folder.
  fs::path setup(const fs::path& at) {
    put_file(at, "#!/bin/sh\necho \"$* $(pwd)\" > '" + dir.str() + "/setup-ran'\n");
    fs::permissions(at, fs::perms::owner_all);
    return at;
  }
  std::string setup_ran(double seconds = 5) {
    for (int i = 0; i < seconds * 20 && !fs::exists(dir.path() / "setup-ran"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string s = fs::exists(dir.path() / "setup-ran") ? read_file(dir.path() / "setup-ran") : "";
    return s.empty() ? s : s.substr(0, s.size() - 1);
  }
};

TEST(ApplyNext, BrokenRecordsStayAndRefusedOnesAreUsedUp) {
  Staging r;
  put_file(r.app() / "next.json", "{\"version\": ");
  State st;
  EXPECT_FALSE(apply_next(r.data, st, Kind::bundle));
  EXPECT_TRUE(fs::exists(r.app() / "next.json"));
  EXPECT_TRUE(r.log().empty());

  r.bundle("2.0.0");
  st.bad = {"2.0.0"};
  struct Case {
    Json record;
    std::string why;
  };
  const std::vector<Case> refused = {
      {{{"version", ""}, {"kind", "bundle"}, {"path", (r.app() / "2.0.0").string()}}, "empty version"},
      {{{"version", "2.0.0"}, {"kind", "bundle"}, {"path", (r.app() / "2.0.0").string()}}, "bad version"},
      {{{"version", "3.0.0"}, {"kind", "windows-setup"}, {"path", (r.app() / "2.0.0").string()}}, "other kind"},
      {{{"version", "../../x"}, {"kind", "bundle"}, {"path", (r.app() / "2.0.0").string()}}, "climbs"},
      {{{"version", "a/b"}, {"kind", "bundle"}, {"path", (r.app() / "2.0.0").string()}}, "slash"},
      {{{"version", "a\\b"}, {"kind", "bundle"}, {"path", (r.app() / "2.0.0").string()}}, "backslash"},
      {{{"version", "1.0\n"}, {"kind", "bundle"}, {"path", (r.app() / "2.0.0").string()}}, "control"},
      {{{"version", 3}, {"kind", "bundle"}}, "number"},
  };
  for (const Case& c : refused) {
    r.stage(c.record);
    EXPECT_FALSE(apply_next(r.data, st, Kind::bundle)) << c.why;
    EXPECT_FALSE(fs::exists(r.app() / "next.json")) << c.why;
    EXPECT_EQ(r.log().back(), "staged release ignored: " + dumps(c.record)) << c.why;
    EXPECT_FALSE(st.current) << c.why;
  }
  r.stage({{"version", "3.0.0"}, {"kind", "bundle"}, {"path", (r.app() / "none").string()}});
  EXPECT_FALSE(apply_next(r.data, st, Kind::bundle));
  EXPECT_EQ(r.log().back(), "staged bundle 3.0.0 is missing");
  EXPECT_FALSE(fs::exists(r.app() / "state.json"));
}

TEST(ApplyNext, ABundleMovesTheStateOnFromTheRecordThenFromCurrent) {
  Staging r;
  r.stage({{"version", "2.0.0"}, {"kind", "bundle"}, {"path", r.bundle("2.0.0").string()}, {"from", "1.0.0"}});
  State st = load_state(r.data);
  ASSERT_TRUE(apply_next(r.data, st, Kind::bundle));
  st = load_state(r.data);
  EXPECT_EQ(st.current, "2.0.0");
  EXPECT_EQ(st.unverified, "2.0.0");
  EXPECT_EQ(st.previous, "1.0.0");
  EXPECT_EQ(r.log().back(), "installed 2.0.0 (was 1.0.0)");
  EXPECT_EQ(bundle_dir(r.data, st), r.app() / "2.0.0");

  r.stage({{"version", "2.1.0"}, {"kind", "bundle"}, {"path", r.bundle("2.1.0").string()}, {"from", "9.9.9"}});
  ASSERT_TRUE(apply_next(r.data, st, Kind::bundle));
  EXPECT_EQ(load_state(r.data).previous, "2.0.0");
  fs::remove(r.app() / "2.1.0" / "executor" / std::string(BUNDLE_ENTRY));
  EXPECT_FALSE(bundle_dir(r.data, load_state(r.data)));
}

TEST(ApplyNext, ASetupIsCheckedStartedSilentlyAndItsDigestKept) {
  Staging r;
  const fs::path setup = r.setup(r.dir.path() / "dl" / "ZentroviaExecutorSetup-2.0.0.exe");
  const std::string sha = sha256_file(setup.string());
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  State st;
  st.current = "1.0.0";
  r.stage({{"version", "2.0.0"}, {"kind", "windows-setup"}, {"path", setup.string()}, {"sha256", upper}});
  EXPECT_FALSE(apply_next(r.data, st, Kind::windows_setup));
  EXPECT_EQ(r.log().back(), "staged setup 2.0.0 is missing or changed");

  r.stage({{"version", "2.0.0"}, {"kind", "windows-setup"}, {"path", setup.string()}, {"sha256", sha}});
  ASSERT_TRUE(apply_next(r.data, st, Kind::windows_setup));
  EXPECT_EQ(r.setup_ran(), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE=1 " + setup.parent_path().string());
  State saved = load_state(r.data);
  EXPECT_EQ(saved.current, "2.0.0");
  EXPECT_EQ(saved.previous, "1.0.0");
  EXPECT_EQ(saved.setup_sha256.at("2.0.0"), sha);
  Json started = loads(read_file(r.app() / "setup_started.json"));
  EXPECT_EQ(started["setup"], "ZentroviaExecutorSetup-2.0.0.exe");
  EXPECT_EQ(started["why"], "update to 2.0.0");
  EXPECT_EQ(r.log().back(), "running ZentroviaExecutorSetup-2.0.0.exe (update to 2.0.0)");
}

TEST(ApplyNext, AProgramFileIsExchangedOnlyOnceTheNewOneIsChecked) {
  Staging r;
  const fs::path exe = r.dir.path() / "P" / "ZentroviaExecutor.exe";
  put_file(exe, "running");
  put_file(beside(exe, ".old.exe"), "older");
  const fs::path staged = r.dir.path() / "dl" / "new.exe";
  put_file(staged, "fresh");
  State st;
  st.current = "1.0.0";
  r.stage({{"version", "2.0.0"}, {"kind", "windows-x64"}, {"path", staged.string()}, {"sha256", sha256_bytes("other")}});
  EXPECT_FALSE(apply_next(r.data, st, Kind::windows_x64, exe));
  EXPECT_EQ(r.log().back(), "staged exe 2.0.0 is missing or changed");
  EXPECT_EQ(read_file(exe), "running");

  r.stage({{"version", "2.0.0"}, {"kind", "windows-x64"}, {"path", staged.string()}, {"sha256", sha256_bytes("fresh")}});
  EXPECT_FALSE(apply_next(r.data, st, Kind::windows_x64));  // no program path
  r.stage({{"version", "2.0.0"}, {"kind", "windows-x64"}, {"path", staged.string()}, {"sha256", sha256_bytes("fresh")}});
  ASSERT_TRUE(apply_next(r.data, st, Kind::windows_x64, exe));
  EXPECT_EQ(read_file(exe), "fresh");
  EXPECT_EQ(read_file(beside(exe, ".old.exe")), "running");
  EXPECT_FALSE(fs::exists(beside(exe, ".new.exe")));
  EXPECT_EQ(fs::last_write_time(exe), fs::last_write_time(staged));
  EXPECT_EQ(r.log().back(), "installed 2.0.0 (was 1.0.0)");
}

TEST(ApplyNext, AFailedCopyLeavesTheRunningProgram) {
  Staging r;
  const fs::path exe = r.dir.path() / "P" / "ZentroviaExecutor.exe";
  put_file(exe, "running");
  // The place of the new file is taken by a folder: the copy fails.
  fs::create_directories(beside(exe, ".new.exe") / "x");
  const fs::path staged = r.dir.path() / "new.exe";
  put_file(staged, "fresh");
  State st;
  r.stage({{"version", "2.0.0"}, {"kind", "windows-x64"}, {"path", staged.string()}, {"sha256", sha256_bytes("fresh")}});
  EXPECT_THROW(apply_next(r.data, st, Kind::windows_x64, exe), fs::filesystem_error);
  EXPECT_EQ(read_file(exe), "running");
  EXPECT_FALSE(fs::exists(r.app() / "state.json"));
}

TEST(ApplyNext, AFailedLastRenamePutsTheProgramBack) {
  LauncherRig r;
  const fs::path exe = r.dir.path() / "ZentroviaExecutor.exe";
  put_file(exe, "running");
  put_file(beside(exe, ".old.exe"), "stale");
  EXPECT_THROW(replace_keeping(exe, r.dir.path() / "vanished.exe", beside(exe, ".old.exe")), fs::filesystem_error);
  EXPECT_EQ(read_file(exe), "running");
  EXPECT_FALSE(fs::exists(beside(exe, ".old.exe")));
}

TEST(Setups, PruningKeepsTheCurrentAndPreviousSetups) {
  Staging r;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"})
    put_file(setups_dir(r.data) / ("ZentroviaExecutorSetup-" + std::string(v) + ".exe"), v);
  fs::create_directories(setups_dir(r.data) / "junk");
  State none;
  prune_setups(r.data, none);
  EXPECT_EQ(std::distance(fs::directory_iterator(setups_dir(r.data)), fs::directory_iterator()), 4);
  State st;
  st.current = "1.2.0";
  st.previous = "1.1.0";
  prune_setups(r.data, st);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(setups_dir(r.data))) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"ZentroviaExecutorSetup-1.1.0.exe", "ZentroviaExecutorSetup-1.2.0.exe"}));
  EXPECT_FALSE(setup_for(r.data, std::string()));
  EXPECT_FALSE(setup_for(r.data, std::nullopt));
  EXPECT_FALSE(setup_for(r.data, std::string("../setups/ZentroviaExecutorSetup-1.1.0")));
  EXPECT_EQ(setup_for(r.data, std::string("1.1.0")), setups_dir(r.data) / "ZentroviaExecutorSetup-1.1.0.exe");
}

}  // namespace test_files
}  // namespace executor::test
