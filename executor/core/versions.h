// Comparing release versions ("1.4.2", "2.0.0-rc1") and the install kind the
// launcher names. Shared by the signal-service link and the updater.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace executor {

// (major, minor, patch, 1 for a release without suffix else 0); compared in
// that order, so "1.2.3" is newer than "1.2.3-rc1".
using VersionKey = std::array<std::int64_t, 4>;

// Optional blanks, then major.minor.patch digits and an optional suffix; any
// other text (the empty text included) gives (0, 0, 0, 0).
VersionKey parse_version(std::string_view v);

// Whether `candidate` reads as a later version than `current`.
bool newer(std::string_view candidate, std::string_view current);

// EXECUTOR_UPDATE_KIND as the launcher sets it ("windows-setup"), or "".
std::string update_kind();

}  // namespace executor
