// ZentroviaExecutor.exe: the Windows desktop program, one file for every
// desktop role (launcher, server child, self-check, quit, uninstall hint).
// This build carries no server yet: its child says so in executor.log and
// ends with 1, and its self-check reports the server's parts as missing.
#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/winapp/entry.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/parts.h"
#include "desktop/winapp/paths.h"
#include "executor/server/selfcheck.h"

#ifndef EXECUTOR_PROGRAM_VERSION
#define EXECUTOR_PROGRAM_VERSION "dev"
#endif

int main(int argc, char** argv) {
  using namespace executor;
  winapp::Program p;
  p.exe = platform::program_path();
  p.data_dir = winapp::data_dir;
  p.selfcheck = [] { return selfcheck::without_server("NoServer", "This build has no server."); };
  p.launcher = [](const std::string& exe, const std::string& data, bool background) {
    winapp::LauncherOptions o;
    o.parts = winapp::windows_parts(EXECUTOR_PROGRAM_VERSION);
    return winapp::run_launcher(exe, data, background, o);
  };
  return winapp::desktop_main(platform::arguments(argc, argv), p);
}
