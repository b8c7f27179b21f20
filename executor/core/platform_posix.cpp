/*
 * Wraps glibc and Linux calls behind the platform functions, with no state kept between them. A
 * descriptor from create_exclusive belongs to the caller until write_sync_close or close_file ends
 * it. Failures show as a negative descriptor, a null stream, false or an error code, with errno
 * telling the cause for the file calls.
 */
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"

namespace executor::platform {

SystemName system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return SystemName{u.sysname, u.release, u.machine, std::string("glibc ") + gnu_get_libc_version()};
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::time_t utc_from_tm(std::tm tm) { return ::timegm(&tm); }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

long long process_id() { return static_cast<long long>(::getpid()); }

// The kernel keeps this link pointing at the running program; a failed read throws
// filesystem_error.
std::filesystem::path program_file() { return std::filesystem::read_symlink("/proc/self/exe"); }

int create_exclusive(const std::filesystem::path& path, int mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

int open_read(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

void close_file(int fd) { ::close(fd); }

bool sync_file(int fd) { return ::fsync(fd) == 0; }

// Closes fd whether or not the write worked, so the caller must not close it again. On false,
// errno holds the first failure.
bool write_sync_close(int fd, std::string_view bytes) {
  int err = 0;
  for (size_t done = 0; done < bytes.size() && !err;) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as EIO, as the loop would otherwise never advance.
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  errno = err;
  return err == 0;
}

// A new or renamed entry lives in the folder's own data, which syncing the file need not flush.
// Failures are ignored.
void sync_folder(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

void owner_only(const std::filesystem::path& path) {
  struct stat st {};
  // Only takes bits away: 0644 becomes 0600 and 0755 becomes 0700.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

void create_owner_only_folders(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  if (path.empty() || std::filesystem::is_directory(path, ec)) return;
  // The probe may leave an error for a missing path, which would otherwise be reported even after
  // mkdir succeeds.
  ec.clear();
  const std::filesystem::path parent = path.parent_path();
  // The root is its own parent, so without the second test the recursion would not end.
  if (!parent.empty() && parent != path) {
    create_owner_only_folders(parent, ec);
    if (ec) return;
  }
  // The mode is given at the making: no moment passes with the folder open
  // to others, whatever the umask (which only takes bits away).
  if (::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && std::filesystem::is_directory(path, ec))) return;
  if (!ec) ec.assign(errno, std::generic_category());
}

}  // namespace executor::platform
