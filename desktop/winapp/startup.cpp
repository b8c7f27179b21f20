/*
 * Switches starting with Windows on and off. set_startup loads the preferences, changes one key,
 * saves them and only then touches the shortcut, through a writer the caller hands in, so no Win32
 * call is needed here.
 */
#include "desktop/winapp/startup.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/winapp/paths.h"

namespace executor::winapp {

namespace {

namespace fs = std::filesystem;
using platform::path_of;
using platform::text_of;

}  // namespace

bool shortcuts_on() { return platform::get_env("EXECUTOR_NO_SHORTCUTS") != "1"; }

std::string _progs() {
  return text_of(path_of(platform::get_env("APPDATA").value_or("")) / "Microsoft" / "Windows" / "Start Menu" /
                 "Programs");
}

ShortcutPaths shortcut_paths() {
  const fs::path progs = path_of(_progs());
  return {text_of(progs / "Zentrovia" / (std::string(DISPLAY) + ".lnk")), text_of(progs / "Startup" / STARTUP_LNK)};
}

std::string _prefs_path(const std::string& data) { return text_of(path_of(app_dir(data)) / "windows.json"); }

Json prefs(const std::string& data) { return read_object(_prefs_path(data)).value_or(Json::object()); }

void _save_prefs(const std::string& data, const Json& p) {
  const fs::path file = path_of(_prefs_path(data));
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << p.dump();
  out.close();
  // Tested after close, which flushes: a failed open, write or flush each leaves the stream in a
  // failed state.
  if (!out)
    throw fs::filesystem_error("cannot write the preferences", file, std::make_error_code(std::errc::io_error));
}

bool startup_on() {
  std::error_code ec;
  // The error_code form makes a path that cannot be examined count as off instead of throwing.
  return fs::exists(path_of(shortcut_paths().startup), ec);
}

void set_startup(bool on, const std::string& exe, const std::string& data, const LinkWriter& write) {
  Json p = prefs(data);
  p["startup"] = on;
  // A failed save throws before the shortcut is touched. A refused shortcut, in turn, leaves the
  // new choice recorded while startup_on still goes by the file.
  _save_prefs(data, p);
  const std::string link = shortcut_paths().startup;
  if (!on) {
    std::error_code ec;
    fs::remove(path_of(link), ec);
    return;
  }
  try {
    write(link, exe, "--background");
  } catch (const std::system_error& e) {
    // Also reached by filesystem_error, which derives from system_error. Nesting keeps the
    // original error for the caller.
    std::throw_with_nested(std::runtime_error(std::string("Windows refused the Startup shortcut (") + e.what() +
                                              "); your antivirus may be blocking it"));
  }
}

}  // namespace executor::winapp
