// Where the desktop program's folders lie, the local server's address and
// the app window's sign-in address (both from ui.json, read afresh at every
// call), the readiness probe and the one message box. No state is kept.
#pragma once
#include <optional>
#include <string>

#include "desktop/winapp/names.h"
#include "executor/core/json.h"

namespace executor::winapp {

// The message box flags (MessageBoxW's values).
inline constexpr unsigned MB_INFO = 0x50040;        // OK, information, topmost, foreground
inline constexpr unsigned MB_QUESTION = 0x50024;    // Yes and No, question, topmost, foreground
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;    // No as the default button

// LOCALAPPDATA when set, else <home>/AppData/Local.
std::string local_appdata();
// EXECUTOR_INSTALL_DIR when set, else <local appdata>/Programs/<DISPLAY>.
std::string install_dir();
// <install folder>/<EXE>.exe
std::string installed_exe();
// EXECUTOR_DATA when set, else <local appdata>/<APP>/data. Makes nothing.
std::string data_dir();
// A JSON file holding an object, or nullopt when it is missing,
// unreadable, not JSON or not an object.
std::optional<Json> read_object(const std::string& file);

// <data>/app
std::string app_dir(const std::string& data);

// "<scheme>://127.0.0.1:<port>/" from ui.json; without a usable file or port
// "http://127.0.0.1:" + EXECUTOR_PORT (when set) or 8770 + "/".
std::string ui_url(const std::string& data);
// The base address + "local/signin?t=" + a single-use link token under the
// window key of ui.json's token; the base address alone without a token.
std::string signin_url(const std::string& data);
// True when GET <url>api/auth answers 200 within `timeout_s`.
bool answers(const std::string& url, double timeout_s = 2);

// The modal box; true for OK or Yes, false for No or when no box could be
// shown.
bool message(const std::string& text, const std::string& title = DISPLAY, bool yesno = false, bool default_no = false);

}  // namespace executor::winapp
