// Time, money and identifiers shared by every component: India time stamps,
// decimal reading and writing, price grids, sortable ids and short codes.
#pragma once
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/decimal.h"
#include "executor/core/json.h"

namespace executor {

using Micros = std::chrono::microseconds;
using SysTime = std::chrono::sys_time<Micros>;

// India Standard Time: UTC+05:30, no daylight saving.
inline constexpr std::chrono::seconds IST{5 * 3600 + 30 * 60};

// An instant with the UTC offset it is shown in (microsecond resolution).
// Comparison and equality go by the instant, whatever the offsets.
struct DateTime {
  SysTime instant{};
  std::chrono::seconds offset = IST;

  static DateTime from_timestamp(double seconds, std::chrono::seconds offset = IST);
  // Wall-clock parts in `offset`; `from_local` is the inverse.
  static DateTime from_local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                             int micro = 0, std::chrono::seconds offset = IST);
  // Seconds since the Unix epoch, with the fraction.
  double timestamp() const;
  DateTime astimezone(std::chrono::seconds to) const { return {instant, to}; }
  // The wall-clock time in this offset.
  std::chrono::local_time<Micros> local() const;
  std::chrono::year_month_day date() const;
  // "YYYY-MM-DD" in this offset.
  std::string date_str() const;
  // Monday 0 ... Sunday 6, in this offset.
  int weekday() const;
  std::chrono::hh_mm_ss<Micros> time_of_day() const;

  DateTime operator+(Micros d) const { return {instant + d, offset}; }
  DateTime operator-(Micros d) const { return {instant - d, offset}; }
  Micros operator-(const DateTime& o) const { return instant - o.instant; }
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.instant == b.instant; }
  friend auto operator<=>(const DateTime& a, const DateTime& b) { return a.instant <=> b.instant; }
};

// The machine's time now, in IST.
DateTime now_ist();

// Timestamp text "YYYY-MM-DDTHH:MM:SS.mmm+05:30" (29 characters; milliseconds
// cut, not rounded); the machine's time now when absent.
std::string iso(const std::optional<DateTime>& d = std::nullopt);
std::string iso(SysTime t);

// Reads an ISO-8601 date or date-time ("Z" means UTC; no offset means IST).
// std::invalid_argument for anything else.
DateTime parse_ts(std::string_view s);
// Whether an ISO-8601 time says which zone it is in ("Z" or an offset after
// the time of day); a bare date or a time without one is not enough.
bool has_time_zone(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS+hh:mm": to the whole second, in the time's own offset.
std::string iso_seconds(const DateTime& d);

// Seconds since the Unix epoch, with the fraction: the machine's clock.
using TimeSource = std::function<double()>;
double system_seconds();

// Machine time and the time corrected to the signal service's clock.
class Clock {
 public:
  explicit Clock(TimeSource source = system_seconds) : source_(std::move(source)) {}

  // Learns the offset from a server time text; unreadable text changes nothing.
  void set_server_time(std::string_view server_iso);
  DateTime now() const;        // machine time plus offset_s, in IST
  DateTime local_now() const;  // machine time, in IST

  double offset_s = 0.0;  // service time minus machine time
  bool offset_known = false;

 private:
  TimeSource source_;
};

// Any value as a decimal through its text; absent for absent, empty or
// unreadable values (and for flags). Never throws.
std::optional<Decimal> dec(std::string_view text);
inline std::optional<Decimal> dec(const std::string& text) { return dec(std::string_view(text)); }
inline std::optional<Decimal> dec(const char* text) { return text ? dec(std::string_view(text)) : std::nullopt; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::optional<Decimal> dec(T v) {
  return Decimal(v);
}
inline std::optional<Decimal> dec(bool) { return std::nullopt; }
std::optional<Decimal> dec(double v);
inline std::optional<Decimal> dec(const Decimal& d) { return d; }
inline std::optional<Decimal> dec(const std::optional<Decimal>& d) { return d; }
inline std::optional<Decimal> dec(std::nullopt_t) { return std::nullopt; }
std::optional<Decimal> dec(const Json& v);

// Plain positional text of the normalised value: "100", "1.5", "0.0000001",
// "0" (for a negative zero too), "NaN", "Infinity", "-Infinity".
std::string dec_str(const Decimal& d);
std::optional<std::string> dec_str(const std::optional<Decimal>& d);

// Puts a price on the grid of `tick`: up toward plus infinity, else down,
// written with the tick's decimal places. A tick of zero or less returns the
// price unchanged.
Decimal round_tick(const Decimal& price, const Decimal& tick, bool up);

// Crockford's base 32: digits, then capitals without I, L, O and U.
inline constexpr std::string_view CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The prefix and a 26-character ULID: milliseconds, then 80 secure random bits.
std::string new_id(std::string_view prefix = "");
// n bytes from the system's secure random source; std::runtime_error when it fails.
std::string random_bytes(std::size_t n);
// The environment variable's value, "" when it is not set.
std::string env_or_empty(const char* name);
// Replaces `path` with `bytes`: written to a new file beside it, created
// with `mode` (the umask applies) so a key is never readable by others even
// for a moment, synced and renamed over, so a crash leaves the old file or
// the new one, never a cut one. Throws std::system_error.
void replace_file(const std::string& path, std::string_view bytes, unsigned mode = 0666);
// replace_file for secrets: owner read and write only.
void replace_private_file(const std::string& path, std::string_view bytes);
// A random (version 4) UUID in its 36-character lower-case form.
std::string uuid4();

// A code of n Crockford characters from SHA-256 of the text ("abc" -> "AZK3").
std::string short_code(std::string_view text, int n = 4);

// The data folder: EXECUTOR_DATA when set and not empty, else "data" under the
// working folder; created when missing (std::filesystem::filesystem_error when
// it cannot be).
std::string data_dir();
// The same folder's path, not made: for a read that leaves nothing behind.
std::string data_dir_path();

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// The app window's sign-in key: 32 lowercase hex digits of SHA-256 over a
// fixed label and the local token.
inline constexpr std::string_view WINDOW_KEY_LABEL = "zentrovia-executor:window-signin:";
std::string window_key(const std::optional<std::string>& local_token);

// Addresses and names that stand for this machine.
inline constexpr std::array<std::string_view, 3> LOOPBACK = {"127.0.0.1", "::1", "localhost"};
bool is_loopback(std::string_view host);

}  // namespace executor
