// ZentroviaExecutor.exe: the Windows desktop program, one file for every
// desktop role (launcher, server child, self-check, quit, uninstall hint).
// Built with the Windows libraries (EXECUTOR_WINDOWS_SERVER), its child is
// the server itself, in this process; without them its child says "This
// build has no server." in executor.log and ends with 1, and its self-check
// reports the server's parts as missing.
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/winapp/entry.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/parts.h"
#include "desktop/winapp/paths.h"
#include "executor/diagnostics/selfcheck.h"
#ifdef EXECUTOR_WINDOWS_SERVER
#include "executor/api/app.h"
#include "executor/server/entry.h"
#endif

#ifndef EXECUTOR_PROGRAM_VERSION
#define EXECUTOR_PROGRAM_VERSION "dev"
#endif

int main(int argc, char** argv) {
  using namespace executor;
  winapp::Program p;
  p.exe = winapp::program_file(platform::first_word(), platform::program_path());
  p.data_dir = winapp::data_dir;
#ifdef EXECUTOR_WINDOWS_SERVER
  // The server reads its options as a command line: the program's name,
  // then what the child was given besides --child.
  p.server = [exe = p.exe](const std::vector<std::string>& rest) { return server_main(exe, rest, create_app); };
  p.selfcheck = [exe = p.exe] {
    return selfcheck::run({.web_folder = (std::filesystem::u8path(exe).parent_path() / "web").string()});
  };
#else
  p.selfcheck = [] { return selfcheck::without_server("NoServer", "This build has no server."); };
#endif
  p.launcher = [](const std::string& exe, const std::string& data, bool background) {
    winapp::LauncherOptions o;
    o.parts = winapp::windows_parts(EXECUTOR_PROGRAM_VERSION);
    return winapp::run_launcher(exe, data, background, o);
  };
  return winapp::desktop_main(platform::arguments(argc, argv), p);
}
