// Unpacking a downloaded code bundle (a gzip-compressed tar) without letting
// any member reach outside the folder it is unpacked into.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace executor {

// A damaged archive, or a member refused by the extraction rules.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one bundle may unpack to. A code bundle with its libraries is a few
// hundred megabytes in some thousands of files; past either bound it is a
// bomb, not a release.
struct UnpackLimits {
  static constexpr std::uint64_t MAX_BYTES = 1ull << 30;
  static constexpr std::size_t MAX_MEMBERS = 50000;
  std::uint64_t max_bytes = MAX_BYTES;
  std::size_t max_members = MAX_MEMBERS;
};

// Extracts every member of `tgz` into the existing folder `into`. Leading
// separators are stripped from names; a name that stays absolute, a member
// or link that would land outside `into`, devices and pipes are refused,
// ending the extraction. Set-id, sticky and group/other write bits are
// cleared, and the archive's owners are ignored. An archive past `limits`
// fails with ArchiveError once it gets there.
void extract_tgz(const std::string& tgz, const std::filesystem::path& into, const UnpackLimits& limits = {});

}  // namespace executor
