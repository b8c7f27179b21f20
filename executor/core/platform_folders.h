// Folders made for the data folder, owner-only where the system knows modes
// (platform_posix.cpp, platform_win32.cpp).
#pragma once
#include <filesystem>
#include <system_error>

namespace executor::platform {

// Makes the folder and every missing folder above it, each one it makes
// owner-only where the system knows modes (elsewhere as the place it is
// made in allows); a folder that exists keeps its mode, as it may be the
// user's own. Errors as std::filesystem::create_directories has them.
void create_owner_only_folders(const std::filesystem::path& path, std::error_code& ec);
inline void create_owner_only_folders(const std::filesystem::path& path) {
  std::error_code ec;
  create_owner_only_folders(path, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot make the folder", path, ec);
}

}  // namespace executor::platform
