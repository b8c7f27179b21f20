// The few operating-system services the launcher needs: starting its server
// child and waiting for it with a time limit, ending it, starting a program
// it does not wait for, waking a sleep from a signal handler, the stop
// signals, and file writes that either happen whole or not at all. POSIX in
// process_posix.cpp; a Windows build brings its own source for the same
// header.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace executor::platform {

// Texts that name files are UTF-8 everywhere in the program; these two turn
// them into paths and back without the system's narrow code page (which on
// Windows cannot hold every name).
inline std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string text_of(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// What to run: the program and its arguments, the whole environment (nullopt
// for this process's own) and the working folder (nullopt for this
// process's own).
struct Command {
  std::vector<std::string> argv;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

// Extra settings for a start; the desktop program asks for no console window
// (Windows only, ignored elsewhere).
struct StartOptions {
  bool no_window = false;
};

// This process's environment as a map.
std::map<std::string, std::string> environment();

// The absolute path of the running program file.
std::string program_path();

// A started child process. The child inherits standard input and output.
class Child {
 public:
  // Throws std::system_error when the program cannot be started (missing
  // file, missing working folder).
  static std::unique_ptr<Child> start(const Command& command, const StartOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code once the child has ended within `seconds` (a negative
  // signal number for a child killed by a signal), else nullopt; a negative
  // `seconds` waits without limit. `before_reap` runs once the end is known
  // and before the process id is given back to the system, so that nobody
  // signals a reused id. Throws std::system_error when waiting fails.
  std::optional<int> wait_for(double seconds, const std::function<void()>& before_reap = {});
  // Asks the child to end (SIGTERM here; Windows ends it at once). Safe in a
  // signal handler; nothing happens once the child has been reaped.
  void terminate() noexcept;
  long id() const { return id_; }

 private:
  Child(long id, std::intptr_t handle);
  long id_;
  // A descriptor that becomes readable when the child ends (Windows: the
  // process handle).
  std::intptr_t handle_;
  std::atomic<bool> reaped_{false};
  std::optional<int> code_;
};

// Ends the process `id` as Child::terminate does; safe in a signal handler.
// An id of 0 or less is ignored.
void terminate_process(long id) noexcept;

// Starts `argv` in `cwd` in a new session, without inherited descriptors
// beyond the standard ones, and does not wait for it. Throws
// std::system_error when it cannot be started.
void start_detached(const std::vector<std::string>& argv, const std::string& cwd);

// A sleep that another thread or a signal handler can cut short.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // Safe in a signal handler.
  void wake() noexcept;
  // Forgets wakes that came before.
  void clear() noexcept;
  // Sleeps up to `seconds`; true when woken before.
  bool sleep_for(double seconds);

 private:
  // The pipe's ends (Windows: the event, in the first).
  std::intptr_t fds_[2] = {-1, -1};
};

// Installs `handler` for SIGTERM and SIGINT (Windows: the console's close
// and Ctrl-C events); false when the platform refuses. restore_stop_signals
// puts the previous handlers back.
bool on_stop_signals(void (*handler)());
void restore_stop_signals();

// Writes `text` to `path` (created or emptied first) and flushes it to the
// disk; throws std::system_error on any failure (a full disk included).
void write_synced(const std::string& path, const std::string& text);
// Appends `line` to `path` with one write; false on any failure.
bool append_once(const std::string& path, const std::string& line);
// The local time in strftime's `format`.
std::string local_time(const char* format);

}  // namespace executor::platform
