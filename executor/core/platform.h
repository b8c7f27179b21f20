// The few operating-system facts and calls the layers above need in one
// form on every platform: the system's name, calendar conversions, the
// process id and files written owner-only. Linux in platform_posix.cpp,
// Windows in platform_win32.cpp.
#pragma once
#include <cstdio>
#include <ctime>
#include <filesystem>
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
