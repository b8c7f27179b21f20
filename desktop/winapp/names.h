// The desktop program's fixed names and its start-up failure text.
#pragma once

namespace executor::winapp {

// Folder under the local application data that holds the default data folder.
inline constexpr char APP[] = "Executor";
// Stem of the program file's name.
inline constexpr char EXE[] = "ZentroviaExecutor";
// Title of every message box, name of the install folder and of the app
// window.
inline constexpr char DISPLAY[] = "Zentrovia Executor";
// The creation flag that starts the server child without a console window
// (Windows' CREATE_NO_WINDOW); none elsewhere.
#ifdef _WIN32
inline constexpr unsigned NO_WINDOW = 0x08000000;
// The packaged desktop program: its child gets the Setup install kind and
// may trade live unless told otherwise.
inline constexpr bool COMPILED = true;
#else
inline constexpr unsigned NO_WINDOW = 0;
inline constexpr bool COMPILED = false;
#endif

// The text for an access refusal: {path} once, {app} three times.
inline constexpr char BLOCKED[] =
    "Windows refused access to:\n"
    "{path}\n"
    "\n"
    "This usually means your antivirus has blocked {app}. Open your antivirus, restore or allow {app} (look in its "
    "quarantine or blocked items), then start {app} again.";

}  // namespace executor::winapp
