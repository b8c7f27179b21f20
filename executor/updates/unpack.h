// Unpacking a downloaded code bundle (a gzip-compressed tar) without letting
// any member reach outside the folder it is unpacked into.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

namespace executor {

// A damaged archive, or a member refused by the extraction rules.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Extracts every member of `tgz` into the existing folder `into`. Leading
// separators are stripped from names; a name that stays absolute, a member
// or link that would land outside `into`, devices and pipes are refused,
// ending the extraction. Set-id, sticky and group/other write bits are
// cleared, and the archive's owners are ignored.
void extract_tgz(const std::string& tgz, const std::filesystem::path& into);

}  // namespace executor
