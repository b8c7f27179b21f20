// Start with Windows: a shortcut in the user's Startup folder running the
// program with --background, and windows.json in the app folder recording
// the user's last choice (its other keys kept). Whether it is on is the
// shortcut's presence, never the recorded choice.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "desktop/winapp/names.h"
#include "executor/core/json.h"

namespace executor::winapp {

inline constexpr char STARTUP_LNK[] = "Zentrovia Executor (background).lnk";
inline constexpr char LINK_DESCRIPTION[] = "Zentrovia Executor: runs your strategies at your broker";

// False exactly when EXECUTOR_NO_SHORTCUTS is "1".
bool shortcuts_on();

// APPDATA (empty when unset) + Microsoft/Windows/Start Menu/Programs.
std::string _progs();

struct ShortcutPaths {
  std::string menu, startup;
};
ShortcutPaths shortcut_paths();

// <data>/app/windows.json
std::string _prefs_path(const std::string& data);
// The file's object; an empty one when it is missing, unreadable, not JSON
// or holds anything but an object.
Json prefs(const std::string& data);
// Throws std::filesystem::filesystem_error.
void _save_prefs(const std::string& data, const Json& p);

// Whether anything lies at the Startup shortcut's path.
bool startup_on();

// Writes one shortcut file (path, program, arguments), throwing
// std::system_error; Windows' shell link in startup_win32.cpp.
using LinkWriter = std::function<void(const std::string& path, const std::string& exe, const std::string& args)>;

// Records the choice, then writes or removes the Startup shortcut. A
// refused shortcut throws std::runtime_error with the text for the user.
void set_startup(bool on, const std::string& exe, const std::string& data, const LinkWriter& write);

#ifdef _WIN32
// The shell-link file through IShellLinkW and IPersistFile; the folder is
// made first. Throws std::system_error with the HRESULT.
void write_shortcut(const std::string& path, const std::string& exe, const std::string& args = "");
// "target", "args" and "workdir" of a shortcut file.
std::map<std::string, std::string> read_shortcut(const std::string& path);
#endif

}  // namespace executor::winapp
