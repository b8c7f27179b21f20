/*
 * Wraps the Windows API and the C runtime behind the platform functions. Names and values arrive
 * as UTF-8 and pass through wide and utf8, so the wide calls are used and the code page plays no
 * part. Descriptors are C runtime ones, opened in binary mode and not inherited by child
 * processes. The caller owns them until write_sync_close or close_file.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"

namespace executor::platform {

SystemName system_name() {
  // GetVersionEx reports what the program's manifest allows; the kernel's
  // own version function tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  // The version call reads this size to tell which layout it was given, so it must be set first.
  v.dwOSVersionInfoSize = sizeof v;
  auto rtl = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  // Stays empty when the function is not found or reports a failure.
  std::string release;
  if (rtl && rtl(&v) == 0)
    release = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
              std::to_string(v.dwBuildNumber);
  // The native variant describes the real machine even to a 32-bit program running on 64-bit
  // Windows.
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  std::string machine = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                        : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                                                                                     : "x86";
  return SystemName{"Windows", release, machine, ""};
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::time_t utc_from_tm(std::tm tm) { return ::_mkgmtime(&tm); }

namespace {

// The first call only counts the units, the second fills the buffer. As the length is passed, no
// terminator is counted: the two bytes C3 A9 give one unit. Empty text gives 0 and so an empty
// string. The length goes through int, so text must stay below 2 GiB.
std::wstring wide(std::string_view text) {
  std::wstring out(
      static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)),
      L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        static_cast<int>(out.size()));
  return out;
}

// The reverse of wide, by the same count-then-fill pair of calls.
std::string utf8(std::wstring_view text) {
  std::string out(static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                            nullptr, 0, nullptr, nullptr)),
                  '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

}  // namespace

void set_env(const char* name, const std::string& value) {
  // Both the C runtime's copy (getenv) and the process's own block, which
  // child processes inherit.
  const std::wstring n = wide(name), v = wide(value);
  ::_wputenv_s(n.c_str(), v.c_str());
  ::SetEnvironmentVariableW(n.c_str(), v.c_str());
}

// The process's own block: the C runtime's wide copy may have been made
// from the narrow one, through the code page.
std::optional<std::string> env_text(const char* name) {
  const std::wstring n = wide(name);
  // With no buffer the call returns the size including the terminator; with a large enough one it
  // returns the length without it. For "abc" that is 4, then 3, so the resize below drops the
  // terminator.
  const DWORD size = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  // Zero means the call failed. Only a variable that is not there becomes nullopt; other failures
  // read as empty text.
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(size, L'\0');
  buf.resize(::GetEnvironmentVariableW(n.c_str(), buf.data(), size));
  return utf8(buf);
}

long long process_id() { return static_cast<long long>(::GetCurrentProcessId()); }

std::filesystem::path program_file() {
  std::wstring buf(MAX_PATH, L'\0');
  // A path that does not fit is cut and the returned count equals the buffer size, so only a
  // smaller count proves the path whole. Otherwise the buffer doubles, from 260 to 520 units and
  // on.
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

int create_exclusive(const std::filesystem::path& path, int mode) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int open_read(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// The mode is widened character by character, which is exact for ASCII modes such as "rb".
std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide.c_str());
}

void close_file(int fd) { ::_close(fd); }

bool sync_file(int fd) { return ::_commit(fd) == 0; }

// Closes fd on success and failure alike; errno keeps the first error, so a later failing close
// does not hide it.
bool write_sync_close(int fd, std::string_view bytes) {
  int err = 0;
  for (size_t done = 0; done < bytes.size() && !err;) {
    // _write takes an unsigned count but returns an int, so each piece is held to 1 GiB, which
    // fits both. 3 GiB goes out in at least three calls.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1u << 30));
    int n = ::_write(fd, bytes.data() + done, chunk);
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (!err && ::_commit(fd) != 0) err = errno;
  if (::_close(fd) != 0 && !err) err = errno;
  errno = err;
  return err == 0;
}

// Does nothing here, so callers can use it on either system.
void sync_folder(const std::filesystem::path&) {}

void owner_only(const std::filesystem::path&) {}

// Windows has no modes: a folder takes the access list of the folder it is
// made in.
void create_owner_only_folders(const std::filesystem::path& path, std::error_code& ec) {
  std::filesystem::create_directories(path, ec);
}

}  // namespace executor::platform
