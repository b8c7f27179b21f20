// The bundle entries' choices before and at each start: which code folder
// runs, with which environment, and when an installed bundle gives way to
// the image or the program.
#include <gtest/gtest.h>

#include "desktop/launcher/entries.h"
#include "executor/core/release.h"
#include "executor/core/version.h"
#include "tests/launcher/launcher_rig.h"
#include "tests/support/scoped_env.h"

namespace executor::test {
namespace test_entries {

using namespace launcher;

void code_folder(const fs::path& at, const std::string& init_text, bool program = true) {
  put_file(at / "executor" / std::string(BUNDLE_ENTRY), init_text);
  if (program) put_file(at / "zexec" / "zexec", "#!/bin/sh\n");
}

State current(const std::string& v) {
  State st;
  st.current = st.previous = st.unverified = v;
  st.bad = {"0.1.0"};
  return st;
}

TEST(Entries, TheImageWinsOverABundleThatIsNotNewer) {
  struct Case {
    std::string image_init, current;
    bool cleared;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"# the package\nVERSION = \"0.2.40\"\n", "0.2.39", true, "0.2.40"},
      {"VERSION=\"0.2.40\"", "0.2.40", true, "0.2.40"},
      {"VERSION = \"0.2.39\"\n", "0.2.40", false, "0.2.39"},
      {"VERSION = '0.2.40'\n", "0.2.39", false, ""},
      {"", "0.2.39", false, ""},
  };
  for (const Case& c : cases) {
    LauncherRig r;
    const fs::path here = r.dir.path() / "code";
    code_folder(here, c.image_init);
    save_state(r.data, current(c.current));
    EXPECT_EQ(code_version(here), c.version) << c.image_init;
    prefer_image(r.data, here);
    State st = load_state(r.data);
    EXPECT_EQ(!st.current, c.cleared) << c.image_init;
    EXPECT_EQ(!st.previous && !st.unverified, c.cleared) << c.image_init;
    EXPECT_EQ(st.bad, std::vector<std::string>{"0.1.0"});
    if (c.cleared) {
      EXPECT_EQ(r.log().back(), "image " + code_version(here) + " is not older than installed bundle " + c.current +
                                    ": running the image");
    }
  }
  LauncherRig r;
  EXPECT_EQ(code_version(r.dir.path() / "none"), "");
}

TEST(Entries, TheContainerChildRunsTheBundleOrTheImage) {
  LauncherRig r;
  ScopedEnv env("EXECUTOR_UPDATE_KIND", "windows-setup");
  const fs::path here = r.dir.path() / "code";
  code_folder(here, "VERSION = \"0.2.39\"\n");
  const fs::path program = here / "zexec" / "zexec";
  platform::Command c = docker_child(r.data, here, "abc", program, State{});
  EXPECT_EQ(c.argv, (std::vector<std::string>{program.string(), "--child"}));
  EXPECT_EQ(c.cwd, here.string());
  EXPECT_EQ(c.env->at("EXECUTOR_UPDATE_KIND"), "bundle");
  EXPECT_EQ(c.env->at("EXECUTOR_REQ_SHA"), "abc");
  EXPECT_EQ(c.env->at("EXECUTOR_CODE_DIR"), here.string());
  EXPECT_EQ(c.env->at("EXECUTOR_DATA"), r.data.string());
  EXPECT_EQ(c.env->count("PATH"), 1u);

  const fs::path bundle = r.app() / "0.2.40";
  code_folder(bundle, "VERSION = \"0.2.40\"\n");
  c = docker_child(r.data, here, "abc", program, current("0.2.40"));
  EXPECT_EQ(c.argv[0], (bundle / "zexec" / "zexec").string());
  EXPECT_EQ(c.cwd, bundle.string());
  EXPECT_EQ(c.env->at("EXECUTOR_CODE_DIR"), bundle.string());
}

TEST(Entries, TheCompiledChildRunsABundleProgramOnlyWhenThereIsOne) {
  LauncherRig r;
  const fs::path program = r.dir.path() / "bin" / "zentrovia-executor";
  const fs::path bundle = r.app() / "0.3.0";
  code_folder(bundle, "VERSION = \"0.3.0\"\n", false);
  platform::Command c = compiled_child(r.data, program, current("0.3.0"));
  EXPECT_EQ(c.argv, (std::vector<std::string>{program.string(), "--child"}));
  EXPECT_EQ(c.cwd, program.parent_path().string());
  EXPECT_EQ(c.env->at("EXECUTOR_CODE_DIR"), program.parent_path().string());
  EXPECT_EQ(r.log().back(), "bundle 0.3.0 is not a compiled release; running the program's own code");

  put_file(bundle / "zexec" / "zexec", "#!/bin/sh\n");
  c = compiled_child(r.data, program, current("0.3.0"));
  EXPECT_EQ(c.argv, (std::vector<std::string>{(bundle / "zexec" / "zexec").string(), "--child"}));
  EXPECT_EQ(c.cwd, bundle.string());
  EXPECT_EQ(c.env->at("EXECUTOR_COMPILED"), "1");
  EXPECT_EQ(c.env->at("EXECUTOR_DATA"), r.data.string());
  EXPECT_EQ(c.env->at("EXECUTOR_UPDATE_KIND"), "bundle");
  EXPECT_EQ(r.log().size(), 1u);
}

TEST(Entries, TheProgramWinsOverABundleThatIsNotNewer) {
  LauncherRig r;
  save_state(r.data, current(VERSION));
  prefer_program(r.data, VERSION);
  EXPECT_FALSE(load_state(r.data).current);
  EXPECT_EQ(r.log().back(), std::string("program ") + VERSION + " is not older than installed bundle " + VERSION +
                                ": running the program");
  save_state(r.data, current("99.0.0"));
  prefer_program(r.data, VERSION);
  EXPECT_EQ(load_state(r.data).current, "99.0.0");
}

TEST(Entries, TheDataFolderDefaultsToSlashData) {
  {
    ScopedEnv env("EXECUTOR_DATA", "");
    EXPECT_EQ(data_folder(), fs::path("/data"));
  }
  ScopedEnv env("EXECUTOR_DATA", "/tmp/x");
  EXPECT_EQ(data_folder(), fs::path("/tmp/x"));
}

TEST(Entries, BothEntriesStopWhenAnotherLauncherHoldsTheData) {
  LauncherRig r;
  ScopedEnv env("EXECUTOR_DATA", r.data.string());
  EntryOptions o;
  o.program = r.stub;
  int asked = 0;
  o.hold = [&](const fs::path& app) {
    ++asked;
    EXPECT_EQ(app, r.app());
    return false;
  };
  save_state(r.data, current("0.0.1"));
  EXPECT_EQ(main_compiled(o), 0);
  EXPECT_EQ(main_docker(o), 0);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(r.runs().empty());
  // Nothing was touched without the lock.
  EXPECT_EQ(load_state(r.data).current, "0.0.1");
}

}  // namespace test_entries
}  // namespace executor::test
