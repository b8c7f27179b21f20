// The single-instance guard: only one server works on a data folder, and a
// server does not start on a port that something already answers on. It
// runs before the event loop, so its waits are plain blocking sleeps.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace executor::instance {

// Seconds `single` waits for the other process of this data folder after
// asking it to quit, for its lock.
inline constexpr double WAIT_S = 30;
// Seconds a port may stay taken after that process let go of the lock, for
// its last moments; a port taken while no copy of the folder ran is given
// up at once.
inline constexpr double PORT_GRACE_S = 2;
// Exit code of a server that found another executor keeping its data folder
// or its port.
inline constexpr int BUSY_CODE = 76;

// An exclusive lock on byte 0 of <folder>/executor.lock, held while the open
// file lives. On Linux it is an open-file-description lock: unlike a classic
// fcntl lock it does not drop when some other descriptor of the same file
// closes, and a second open of the file conflicts even inside one process.
// On Windows it is the C runtime's byte-range lock, which behaves the same.
class InstanceLock {
 public:
  // Creates the folder and its parents when missing. The launcher holds
  // the same kind of lock on its own file, "launcher.lock".
  explicit InstanceLock(const std::filesystem::path& folder, const std::string& name = "executor.lock");
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string path;

  // One attempt; true when the lock is now held. On success the file holds
  // {"pid": ..., "at": "<local time>"}. Opening the file fails loudly.
  bool _try();
  // Attempts for up to `wait_s` seconds, every 0.5 s; acquire(0) makes one.
  bool acquire(double wait_s = 0);
  bool held() const { return fd_ >= 0; }
  // Closes the file, which releases the lock.
  void release();

 private:
  int fd_ = -1;
};

// Whether something accepts a TCP connection on 127.0.0.1:port within 1 s.
bool port_busy(int port);

// The lock primitive of each system (instance_posix.cpp, instance_win32.cpp).
namespace lockfile {
// Opens (creating) the file and locks its first byte, exclusive and without
// waiting: the descriptor, or -1 when another holder has the byte. A file
// that cannot be opened throws.
int open_and_lock(const std::string& path);
// Replaces the file's content; failures are ignored (the lock still holds).
void write_holder(int fd, const std::string& text);
// Closes the file, which releases the lock.
void close_lock(int fd);
}  // namespace lockfile

// The "reason" of the quit request a starting copy sends, so that the copy
// that quits can say why.
inline constexpr char QUIT_FOR_ANOTHER_COPY[] = "another_copy";

// Asks the executor that `ui_json` describes to quit (POST /local/quit with
// its token and {"reason": QUIT_FOR_ANOTHER_COPY}, 5 s limit, its certificate
// not checked). True when it answered
// with a success status; every failure is false, nothing is raised or logged.
bool ask_to_quit(const std::filesystem::path& ui_json);

// What kept a starting server out: another executor on the data folder, or
// something (any program) on the port.
enum class Busy { folder, port };

// The whole guard: the held lock, or nothing when another executor kept the
// lock after being asked to quit and waited for, or when something else
// holds the port; `why`, when given, then tells which.
std::optional<InstanceLock> single(const std::filesystem::path& app_folder, int port, double wait_s = WAIT_S,
                                   Busy* why = nullptr);

}  // namespace executor::instance
