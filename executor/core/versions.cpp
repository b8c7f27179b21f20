/*
 * Turns version text into four numbers that compare in order, and reads the install kind from the
 * environment. parse_version walks the text with read_number, which moves the shared position past
 * the digits, and newer compares two such keys. Unreadable text becomes the all-zero key rather
 * than an error.
 */
#include "executor/core/versions.h"

#include <cstdlib>
#include <limits>

#include "executor/core/text.h"

namespace executor {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at `s[at]`; false when there are none. Saturates rather
// than overflows on absurdly long numbers.
bool read_number(std::string_view s, std::size_t& at, std::int64_t& out) {
  std::size_t start = at;
  out = 0;
  constexpr std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 10 - 9;
  while (at < s.size() && is_digit(s[at])) {
    out = out > cap ? std::numeric_limits<std::int64_t>::max() : out * 10 + (s[at] - '0');
    ++at;
  }
  return at > start;
}

}  // namespace

VersionKey parse_version(std::string_view text) {
  std::string_view v = trim_start_view(text);
  std::size_t at = 0;
  VersionKey key{0, 0, 0, 0};
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= v.size() || v[at] != '.') return {0, 0, 0, 0};
      ++at;
    }
    if (!read_number(v, at, key[static_cast<std::size_t>(part)])) return {0, 0, 0, 0};
  }
  // "2.0.0-rc1" leaves "-rc1" and gets 0; "2.0.0" followed only by blanks gets 1.
  key[3] = trim_view(v.substr(at)).empty() ? 1 : 0;
  return key;
}

bool newer(std::string_view candidate, std::string_view current) {
  // Suffix texts are not compared: "1.2.3-rc2" is not newer than "1.2.3-rc1".
  return parse_version(candidate) > parse_version(current);
}

std::string update_kind() {
  const char* kind = std::getenv("EXECUTOR_UPDATE_KIND");
  return kind ? std::string(kind) : std::string();
}

}  // namespace executor
