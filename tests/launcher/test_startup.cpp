// Start with Windows natively, with a link writer standing in for the
// shell's: the recorded choice in windows.json (other keys kept), the
// shortcut's place and arguments, and the text for a refused shortcut.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "desktop/winapp/startup.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_startup {

namespace fs = std::filesystem;
using namespace executor::winapp;

struct Written {
  std::string path, exe, args;
};

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

LinkWriter touching(std::vector<Written>& log) {
  return [&log](const std::string& path, const std::string& exe, const std::string& args) {
    log.push_back({path, exe, args});
    put(path, "link");
  };
}

TEST(DesktopStartup, TheChoiceIsRecordedAndTheShortcutFollowsIt) {
  TempDir dir;
  ScopedEnv env("APPDATA", dir.str() + "/roaming");
  const std::string data = dir.str() + "/data";
  const std::string link = dir.str() + "/roaming/Microsoft/Windows/Start Menu/Programs/Startup/" + STARTUP_LNK;
  EXPECT_EQ(shortcut_paths().startup, link);
  put(_prefs_path(data), R"({"theme":"dark","startup":false})");
  std::vector<Written> log;
  EXPECT_FALSE(startup_on());
  set_startup(true, "/p/ZentroviaExecutor.exe", data, touching(log));
  set_startup(true, "/p/ZentroviaExecutor.exe", data, touching(log));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, link);
  EXPECT_EQ(log[0].exe, "/p/ZentroviaExecutor.exe");
  EXPECT_EQ(log[0].args, "--background");
  EXPECT_TRUE(startup_on());
  EXPECT_EQ(prefs(data), Json::parse(R"({"theme":"dark","startup":true})"));
  set_startup(false, "/p/ZentroviaExecutor.exe", data, touching(log));
  EXPECT_FALSE(startup_on());
  EXPECT_EQ(prefs(data), Json::parse(R"({"theme":"dark","startup":false})"));
  // Off again with no shortcut left is no error.
  set_startup(false, "/p/ZentroviaExecutor.exe", data, touching(log));
  EXPECT_EQ(log.size(), 2u);
}

TEST(DesktopStartup, APreferencesFileThatIsNoObjectIsRewrittenWithTheChoiceAlone) {
  TempDir dir;
  ScopedEnv env("APPDATA", dir.str());
  const std::string data = dir.str() + "/data";
  std::vector<Written> log;
  for (const char* text : {"[1,2]", "not json", "\"text\"", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    put(_prefs_path(data), text);
    EXPECT_EQ(prefs(data), Json::object());
    set_startup(false, "/p/x.exe", data, touching(log));
    EXPECT_EQ(prefs(data), Json::parse(R"({"startup":false})"));
  }
}

TEST(DesktopStartup, ARefusedShortcutGivesTheUsersTextAndLeavesTheStateAsItWas) {
  TempDir dir;
  ScopedEnv env("APPDATA", dir.str());
  const std::string data = dir.str() + "/data";
  const LinkWriter refusing = [](const std::string&, const std::string&, const std::string&) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied), "cannot save the shortcut");
  };
  try {
    set_startup(true, "/p/x.exe", data, refusing);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Windows refused the Startup shortcut (cannot save the shortcut", 0), 0u) << text;
    EXPECT_NE(text.find("); your antivirus may be blocking it"), std::string::npos) << text;
  }
  EXPECT_FALSE(startup_on());
  EXPECT_EQ(prefs(data), Json::parse(R"({"startup":true})"));
}

TEST(DesktopStartup, OnlyExactlyOneTurnsTheShortcutsOff) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true}, {"0", true}, {"true", true}, {" 1", true}, {"1 ", true}, {"1", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("EXECUTOR_NO_SHORTCUTS", value);
    EXPECT_EQ(shortcuts_on(), on) << value.value_or("(unset)");
  }
}

}  // namespace test_startup
}  // namespace executor::test
