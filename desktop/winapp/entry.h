// The desktop program's entry: the mode its command line names, the server
// child with its log, the quit request, the uninstall hint, the self-check
// report, and the crash handling around them all.
#pragma once
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace executor::winapp {

enum class Mode { child, selfcheck, quit, uninstall, launcher };

// The first of "--child", "--selfcheck", "--quit", "--uninstall" among the
// arguments (exact words, in that order of precedence), else launcher mode.
Mode mode_of(const std::vector<std::string>& args);

// The log's largest size: a larger one is moved to executor.log.1 at the
// child's start.
inline constexpr long long LOG_LIMIT = 20971520;

// This process's environment with EXECUTOR_DATA and EXECUTOR_UPDATE_KIND
// ("windows-setup" when installed, else empty) set, and for an installed
// program EXECUTOR_ALLOW_LIVE "1" unless it is already there.
std::map<std::string, std::string> child_env(const std::string& data, bool installed);

// The server's own entry: the arguments after the program name; returns the
// exit code (or ends the process itself).
using ServerEntry = std::function<int(const std::vector<std::string>& args)>;

// Sets EXECUTOR_DATA, rotates and opens <data>/app/executor.log as the
// standard output and error, drops every "--child" and hands the other
// arguments to the server.
int run_child(const std::string& data, const std::vector<std::string>& args, const ServerEntry& server);

// Asks the running server to quit and waits up to `wait_s` for the launcher
// lock to come free; true when it did (or was free).
bool quit_running(const std::string& data, double wait_s = 30);

// The start-up failure in one text for the user.
std::string friendly(const std::exception& error);
// The error's type name and text, for the crash entry and standard error.
std::string trace_of(const std::exception& error);

// The self-check: the pass flag and the report lines.
using SelfCheck = std::function<std::pair<bool, std::vector<std::string>>()>;

// What the program is made of; empty parts fail as errors.
struct Program {
  // The absolute path of the running program file.
  std::string exe;
  // The data folder, before it is made.
  std::function<std::string()> data_dir;
  ServerEntry server;
  SelfCheck selfcheck;
  std::function<int(const std::string& exe, const std::string& data, bool background)> launcher;
};

// The mode's exit code; an error that escapes a mode is handled here: a
// crash entry in launcher.log and the friendly box, exit code 1 (a child
// before it handed over ends with its trace on standard error alone).
int desktop_main(const std::vector<std::string>& args, const Program& program);

// The packaged program's path: the command line's first word made absolute
// (with ".exe" added when it lacks it) when a file is there, else the path
// the system reports.
std::string program_file(const std::string& first_word, const std::string& reported);

// Where the self-check report goes: the folder TEMP names, else the data
// folder.
std::string report_path(const std::string& data);

}  // namespace executor::winapp
