// The few operating-system facts and calls the layers above need in one
// form on every platform: the system's name, calendar conversions, the
// process id and files written owner-only. Linux in platform_posix.cpp,
// Windows in platform_win32.cpp.
#pragma once
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace executor::platform {

struct SystemName {
  std::string sysname;  // "Linux", "Windows"
  std::string release;  // the kernel's or Windows' version
  std::string machine;  // "x86_64", "aarch64", "AMD64"
  std::string libc;     // the C library and its version ("glibc 2.36"), or empty
};
SystemName system_name();

std::tm utc_tm(std::time_t t);
std::tm local_tm(std::time_t t);
// The inverse of utc_tm.
std::time_t utc_from_tm(std::tm tm);

long long process_id();
// Sets a variable in this process's environment (UTF-8 text).
void set_env(const char* name, const std::string& value);
// A variable of this process's environment as UTF-8 text; nullopt when it
// is unset. (On Windows the narrow getenv hands out the system's code page,
// which cannot hold every folder name.)
std::optional<std::string> env_text(const char* name);

// Texts that name files are UTF-8 throughout; these two turn them into
// paths and back without the system's narrow code page (on Windows a path
// built from a narrow text reads it in that code page, and a data folder
// named in Cyrillic or Chinese letters is lost). On POSIX both keep the
// bytes as they are.
inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
// The UTF-8 name of the entry `name` inside the UTF-8 `folder`.
inline std::string utf8_under(std::string_view folder, std::string_view name) {
  return path_utf8(utf8_path(folder) / utf8_path(name));
}
// The running program's own file.
std::filesystem::path program_file();

// Creates `path` for writing, readable by its owner only (on Windows the
// file inherits its folder's access list, which for the data folder is the
// user's own); fails when it exists. Returns the C runtime's descriptor.
int create_exclusive(const std::filesystem::path& path, int mode = 0600);
// Opens an existing file for reading (binary, not inherited); -1 with errno.
int open_read(const std::filesystem::path& path);
void close_file(int fd);
// std::fopen of a path in the system's own form (wide on Windows, so that
// any name opens).
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);
// Flushes an open file to the disk; false with errno on failure.
bool sync_file(int fd);
// Writes all of `bytes`, flushes them to the disk and closes `fd`; false
// (with errno set) on any failure, the descriptor closed either way.
bool write_sync_close(int fd, std::string_view bytes);
// Flushes a folder's entries after a rename into it; a no-op where the
// system has no such call.
void sync_folder(const std::filesystem::path& folder);
// Limits an existing file to its owner where the system knows modes.
void owner_only(const std::filesystem::path& path);

}  // namespace executor::platform
