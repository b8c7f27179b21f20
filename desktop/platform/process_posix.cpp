#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "desktop/platform/process.h"

extern char** environ;

namespace executor::platform {

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll; -1 without a deadline.
int poll_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::optional<Clock::time_point> deadline_after(double seconds) {
  if (seconds < 0) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits until `fd` is readable or the deadline passes; true when readable.
// A signal handler running meanwhile does not end the wait early.
bool readable_by(int fd, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, poll_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) fail(errno, "waiting");
  }
}

struct CharArray {
  std::vector<std::string> texts;
  std::vector<char*> ptrs;
  char** get() {
    ptrs.clear();
    for (auto& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
};

struct sigaction saved_term {}, saved_int {};
bool saved = false;
void (*stop_handler)() = nullptr;
void run_stop_handler(int) {
  int keep = errno;
  if (stop_handler) stop_handler();
  errno = keep;
}

}  // namespace

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::string program_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Child::Child(long id, std::intptr_t handle) : id_(id), handle_(handle) {}

Child::~Child() {
  if (!reaped_) {
    // Never left as a zombie: the supervisor waits for every child it starts,
    // so this runs only when an error left a wait unfinished.
    ::kill(static_cast<pid_t>(id_), SIGTERM);
    int status = 0;
    ::waitpid(static_cast<pid_t>(id_), &status, 0);
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::unique_ptr<Child> Child::start(const Command& command, const StartOptions&) {
  if (command.argv.empty()) fail(EINVAL, "no program to start");
  CharArray args{command.argv, {}};
  CharArray env;
  if (command.env)
    for (const auto& [k, v] : *command.env) env.texts.push_back(k + "=" + v);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  // The child starts with the default dispositions, not the launcher's
  // handlers, and with no signal blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.argv[0].c_str(), &actions, &attr, args.get(),
                         command.env ? env.get() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail(rc, "cannot start " + command.argv[0]);
  int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fail(err, "cannot watch the child process");
  }
  ::fcntl(handle, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Child>(new Child(pid, handle));
}

std::optional<int> Child::wait_for(double seconds, const std::function<void()>& before_reap) {
  if (code_) return code_;
  if (!readable_by(static_cast<int>(handle_), deadline_after(seconds))) return std::nullopt;
  if (before_reap) before_reap();
  reaped_ = true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(id_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail(errno, "waiting for the child process");
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  return code_;
}

void Child::terminate() noexcept {
  if (!reaped_) terminate_process(id_);
}

void terminate_process(long id) noexcept {
  if (id > 0) ::kill(static_cast<pid_t>(id), SIGTERM);
}

void start_detached(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) fail(EINVAL, "no program to start");
  CharArray args{argv, {}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Only the standard descriptors travel: the launcher's other descriptors
  // are opened close-on-exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.get(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail(rc, "cannot start " + argv[0]);
  // The launcher ends right after a detached start, and the process is then
  // adopted by init; until then a finished one stays a zombie, which is
  // harmless.
}

Waker::Waker() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail(errno, "cannot make a wake-up pipe");
  fds_[0] = fds[0];
  fds_[1] = fds[1];
}

Waker::~Waker() {
  ::close(static_cast<int>(fds_[0]));
  ::close(static_cast<int>(fds_[1]));
}

void Waker::wake() noexcept {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(fds_[1]), &b, 1);
}

void Waker::clear() noexcept {
  char buf[64];
  while (::read(static_cast<int>(fds_[0]), buf, sizeof buf) > 0) {
  }
}

bool Waker::sleep_for(double seconds) {
  bool woken = readable_by(static_cast<int>(fds_[0]), deadline_after(seconds < 0 ? 0 : seconds));
  clear();
  return woken;
}

bool on_stop_signals(void (*handler)()) {
  stop_handler = handler;
  struct sigaction sa {};
  sa.sa_handler = run_stop_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (!saved) {
    if (::sigaction(SIGTERM, &sa, &saved_term) != 0) return false;
    if (::sigaction(SIGINT, &sa, &saved_int) != 0) {
      ::sigaction(SIGTERM, &saved_term, nullptr);
      return false;
    }
    saved = true;
  }
  return true;
}

void restore_stop_signals() {
  if (!saved) return;
  ::sigaction(SIGTERM, &saved_term, nullptr);
  ::sigaction(SIGINT, &saved_int, nullptr);
  saved = false;
  stop_handler = nullptr;
}

void write_synced(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, "cannot write " + path);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail(err, "cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail(err, "cannot write " + path);
  }
  if (::close(fd) != 0) fail(errno, "cannot write " + path);
}

bool append_once(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

std::string local_time(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace executor::platform
