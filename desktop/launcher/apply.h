// Putting a staged release (next.json) in place between two runs of the
// server, by the launcher's install kind, and the Windows Setup programs
// kept for rollbacks.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "desktop/launcher/files.h"

namespace executor::launcher {

enum class Kind { windows_setup, windows_x64, bundle };
// "windows-setup", "windows-x64", "bundle".
std::string_view kind_name(Kind k);

inline constexpr std::string_view SETUP_PREFIX = "ZentroviaExecutorSetup-";
inline constexpr const char* SETUP_ARGS[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE=1"};

// Reads and uses up next.json: true when the release was accepted and the
// state moved on to it (for "windows-setup" its Setup program has been
// started). A file that does not parse as an object stays and gives false.
bool apply_next(const fs::path& data, State& st, Kind kind, const std::optional<fs::path>& exe_path = std::nullopt);

// <data>/app/<current> when it holds the server package's entry file.
std::optional<fs::path> bundle_dir(const fs::path& data, const State& st);

fs::path setups_dir(const fs::path& data);
// The kept Setup program of `version`, when there is one.
std::optional<fs::path> setup_for(const fs::path& data, const std::optional<std::string>& version);
// Starts a Setup program silently without waiting for it and records it in
// setup_started.json.
void run_setup(const fs::path& data, const fs::path& path, const std::string& why);
// Deletes every entry of the setups folder but the current and the previous
// version's Setup programs; nothing when neither is set.
void prune_setups(const fs::path& data, const State& st);

// Moves `target` to `keep` (replacing it) and `incoming` to `target`; when
// the second rename fails, `target` is put back before the error goes on,
// so there is always a program file at `target`.
void replace_keeping(const fs::path& target, const fs::path& incoming, const fs::path& keep);

// The ".old.exe", ".bad.exe" and ".new.exe" names beside a program file.
fs::path beside(const fs::path& exe_path, std::string_view ending);

}  // namespace executor::launcher
