/*
 * Gives the program its time values, money conversions, identifiers, file replacement and data
 * folder. A DateTime pairs an instant with an offset: calendar fields come from local(), which
 * adds the offset, and from_local takes it away again. Timestamp text passes through a Reader,
 * whose small readers either consume what they expect or return false, and parse_ts turns a
 * failure into an exception. Identifiers draw on a random block kept for each thread, while codes
 * and keys are cut from SHA-256 digests.
 */
#include "executor/core/util.h"

#include "executor/core/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#ifndef _WIN32
#include <pthread.h>
#endif
#include <string>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"

namespace executor {

namespace chr = std::chrono;

// ---- DateTime ---------------------------------------------------------------

DateTime DateTime::from_timestamp(double seconds, chr::seconds offset) {
  // Flooring keeps the fraction from 0 to 1 for times before the epoch too: -0.25 gives -1 and
  // 0.75, so -1000000 + 750000 = -250000 microseconds. Whole seconds are multiplied as integers,
  // so only the fraction is rounded.
  double whole = std::floor(seconds);
  auto micros = static_cast<std::int64_t>(whole) * 1000000 + std::llround((seconds - whole) * 1e6);
  return {SysTime(Micros(micros)), offset};
}

DateTime DateTime::from_local(int year, int month, int day, int hour, int minute, int second, int micro,
                              chr::seconds offset) {
  // The fields are taken as they come, with no check here; read_date and read_time test their
  // ranges before read_ts calls this.
  chr::sys_days days{chr::year{year} / chr::month{static_cast<unsigned>(month)} / chr::day{static_cast<unsigned>(day)}};
  SysTime t = days + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} + Micros{micro};
  // The fields are wall-clock time, so the offset comes off to reach the instant: 09:15 at +05:30
  // is stored as 03:45 UTC.
  return {t - offset, offset};
}

double DateTime::timestamp() const { return static_cast<double>(instant.time_since_epoch().count()) / 1e6; }

chr::local_time<Micros> DateTime::local() const {
  return chr::local_time<Micros>(instant.time_since_epoch() + offset);
}

// floor goes to the earlier midnight even for times before the epoch, where a plain cast would
// round towards zero and give the next day.
chr::year_month_day DateTime::date() const { return chr::year_month_day(chr::floor<chr::days>(local())); }

namespace {

// Fixed-width decimal digits, written from the right; the engine stamps and
// dates every order, and printf's format parsing cost more than the rest.
char* digits(char* at, unsigned v, int width) {
  // Writes exactly `width` characters with leading zeros and no terminator: 7 in width 2 becomes
  // "07". Higher digits that do not fit are dropped, so callers pass values that fit. The returned
  // pointer is just past the field, ready for the next separator.
  for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  return at + width;
}

// "YYYY-MM-DD" at `at`; false for a year that needs another width.
bool put_date(char* at, const chr::year_month_day& ymd) {
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return false;
  at = digits(at, static_cast<unsigned>(year), 4);
  *at++ = '-';
  at = digits(at, static_cast<unsigned>(ymd.month()), 2);
  *at++ = '-';
  digits(at, static_cast<unsigned>(ymd.day()), 2);
  return true;
}

}  // namespace

std::string DateTime::date_str() const {
  auto ymd = date();
  char buf[16];
  // put_date leaves no terminator, so the length is given: 4 + 1 + 2 + 1 + 2 = 10.
  if (put_date(buf, ymd)) return std::string(buf, 10);
  // Reached for years below 0 or above 9999, which put_date refuses before it writes anything.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

int DateTime::weekday() const {
  unsigned iso = chr::weekday(chr::floor<chr::days>(local())).iso_encoding();  // Monday 1 ... Sunday 7
  // Shifts the ISO numbers 1 to 7 down to Monday 0 ... Sunday 6.
  return static_cast<int>(iso) - 1;
}

chr::hh_mm_ss<Micros> DateTime::time_of_day() const {
  auto l = local();
  // Measured from the floored local midnight, so it is never negative, even before the epoch.
  return chr::hh_mm_ss<Micros>(l - chr::floor<chr::days>(l));
}

double system_seconds() {
  auto us = chr::duration_cast<Micros>(chr::system_clock::now().time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

DateTime now_ist() {
  return {chr::time_point_cast<Micros>(chr::system_clock::now()), IST};
}

// ---- iso ----------------------------------------------------------------------

std::string iso(SysTime t) {
  // Whatever offset the caller worked in, the text is in IST; the "+05:30" at the end is fixed
  // text and must agree with that constant.
  DateTime d{t, IST};
  auto ymd = d.date();
  auto tod = d.time_of_day();
  char buf[40];
  if (put_date(buf, ymd)) {
    // put_date has filled the first ten characters, so the time starts right after them.
    char* at = buf + 10;
    *at++ = 'T';
    at = digits(at, static_cast<unsigned>(tod.hours().count()), 2);
    *at++ = ':';
    at = digits(at, static_cast<unsigned>(tod.minutes().count()), 2);
    *at++ = ':';
    at = digits(at, static_cast<unsigned>(tod.seconds().count()), 2);
    *at++ = '.';
    // Cut to milliseconds, not rounded: 59.9996 seconds is written 59.999, so a carry into the
    // minute never arises.
    at = digits(at, static_cast<unsigned>(chr::duration_cast<chr::milliseconds>(tod.subseconds()).count()), 3);
    // `buf` holds no terminator, so the string is built from the two ends of what was written.
    return std::string(buf, at).append("+05:30");
  }
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+05:30", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()),
                static_cast<int>(chr::duration_cast<chr::milliseconds>(tod.subseconds()).count()));
  return buf;
}

// No value stands for the present moment, not for an empty text.
std::string iso(const std::optional<DateTime>& d) { return iso(d ? d->instant : now_ist().instant); }

// ---- parse_ts -----------------------------------------------------------------

namespace {

// A cursor over timestamp text; every reader fails by returning false.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  bool digit_at(std::size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  // Takes exactly `width` digits, with no sign or space. On failure the cursor may already have
  // moved past some of them, so callers give up at once and do not try another reading.
  bool num(int width, int& out) {
    out = 0;
    for (int k = 0; k < width; ++k) {
      if (!digit_at(i)) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
};

bool read_date(Reader& r, int& y, int& m, int& d) {
  if (!r.num(4, y)) return false;
  // The first hyphen settles the form: with it the second is required, without it there must be
  // none. "2024-01-15" and "20240115" pass; "2024-0115" and "202401-15" fail.
  bool extended = r.eat('-');
  if (!r.num(2, m)) return false;
  if (extended && !r.eat('-')) return false;
  if (!r.num(2, d)) return false;
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  auto ymd = chr::year{y} / chr::month{static_cast<unsigned>(m)} / chr::day{static_cast<unsigned>(d)};
  // Checks the day against the month and leap years: 29 February passes for 2024 and fails for
  // 2023.
  return ymd.ok();
}

// HH, HH:MM, HH:MM:SS or HHMM, HHMMSS, with a fraction after the seconds.
bool read_time(Reader& r, int& h, int& mi, int& sec, int& us) {
  mi = sec = us = 0;
  if (!r.num(2, h)) return false;
  bool colons = r.peek(':');
  // Decides whether another field follows, in the form set after the hour: a colon, which it
  // consumes, or a digit, which it leaves for num. Anything else ends the time, so an offset can
  // follow the hour, the minutes or the seconds.
  auto more = [&] { return colons ? r.eat(':') : r.digit_at(r.i); };
  if (more()) {
    if (!r.num(2, mi)) return false;
    if (more()) {
      if (!r.num(2, sec)) return false;
      if (r.eat('.') || r.eat(',')) {
        if (!r.digit_at(r.i)) return false;
        int k = 0;
        while (r.digit_at(r.i)) {
          // Digits after the sixth are consumed but dropped, so `us` stays below a million.
          if (k < 6) us = us * 10 + (r.s[r.i] - '0');
          ++k;
          ++r.i;
        }
        // Fills short fractions up to microseconds: ".5" reads 5 with k at 1, and five more tens
        // make 500000.
        for (; k < 6; ++k) us *= 10;
      }
    }
  }
  // Only upper bounds are needed, since num cannot give a negative number. 24:00 and a 60th second
  // are refused.
  return h <= 23 && mi <= 59 && sec <= 59;
}

bool read_offset(Reader& r, chr::seconds& off) {
  int sign = r.eat('+') ? 1 : (r.eat('-') ? -1 : 0);
  if (sign == 0) return false;
  int h = 0, m = 0;
  if (!r.num(2, h)) return false;
  // Minutes are optional and so is their colon: "+05", "+0530" and "+05:30" are all read, but a
  // colon with no minutes fails.
  if (!r.done()) {
    r.eat(':');
    if (!r.num(2, m)) return false;
  }
  if (h > 23 || m > 59) return false;
  // The sign covers hours and minutes together: "-03:30" is -(10800 + 1800) = -12600 seconds.
  off = chr::seconds(sign * (h * 3600 + m * 60));
  return true;
}

bool read_ts(std::string_view text, DateTime& out) {
  Reader r{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, us = 0;
  // Stays in force when the text names no offset, so a bare date means midnight IST.
  chr::seconds off = IST;
  if (!read_date(r, y, mo, d)) return false;
  if (!r.done()) {
    if (!r.eat('T') && !r.eat(' ')) return false;
    if (!read_time(r, h, mi, sec, us)) return false;
    if (!r.done() && !read_offset(r, off)) return false;
  }
  // Text left over after a complete timestamp makes the whole of it invalid, and `out` is set only
  // once everything has been read.
  if (!r.done()) return false;
  out = DateTime::from_local(y, mo, d, h, mi, sec, us, off);
  return true;
}

}  // namespace

DateTime parse_ts(std::string_view s) {
  std::string text;
  for (char c : s) {
    if (c == 'Z') {
      // Rewriting Z as a numeric offset beforehand lets read_offset deal with one form only. The
      // text is not trimmed, so space around it ends in the exception.
      text += "+00:00";
    } else {
      text += c;
    }
  }
  DateTime out;
  if (!read_ts(text, out)) throw std::invalid_argument("The time text is not an ISO-8601 date or date-time.");
  return out;
}

bool has_time_zone(std::string_view text) {
  const std::string_view s = trim_view(text);
  if (s.size() <= 10 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return false;
  // The search starts after the ten date characters and the separator, so the hyphens of the date
  // are not taken for the sign of an offset.
  const std::string_view time = s.substr(11);
  return time.ends_with('Z') || time.ends_with('z') || time.find_first_of("+-") != std::string_view::npos;
}

std::string iso_seconds(const DateTime& d) {
  const auto ymd = d.date();
  const auto tod = d.time_of_day();
  const long off = static_cast<long>(d.offset.count());
  // The sign is printed on its own and the size worked out from the absolute value, as a negative
  // remainder would put a second minus before the minutes. -12600 gives 210 minutes, written
  // "-03:30".
  const long mins = std::labs(off) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%c%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), off < 0 ? '-' : '+', mins / 60, mins % 60);
  return buf;
}

// ---- Clock --------------------------------------------------------------------

void Clock::set_server_time(std::string_view server_iso) {
  double server = 0;
  try {
    server = parse_ts(server_iso).timestamp();
  } catch (const std::invalid_argument&) {
    // A text that does not parse leaves the earlier offset and offset_known as they were.
    return;
  }
  // The difference is kept and now() adds it to each later reading: a source at 1000.0 and a
  // server at 1002.5 give 2.5. The source is read after the parsing, so parsing time does not
  // enter the difference. local_now() leaves the offset out.
  offset_s = server - source_();
  offset_known = true;
}

DateTime Clock::now() const { return DateTime::from_timestamp(source_() + offset_s); }
DateTime Clock::local_now() const { return DateTime::from_timestamp(source_()); }

// ---- money --------------------------------------------------------------------

std::optional<Decimal> dec(std::string_view text) {
  // Empty text means no amount, which is not the same as zero.
  if (text.empty()) return std::nullopt;
  return Decimal::parse(text);
}

std::optional<Decimal> dec(double v) { return Decimal::from_double(v); }

std::optional<Decimal> dec(const Json& v) {
  switch (v.type()) {
    // The explicit view picks the text overload, so an amount sent as a string never passes
    // through a double.
    case Json::value_t::string: return dec(std::string_view(v.get_ref<const std::string&>()));
    case Json::value_t::number_integer: return Decimal(v.get<std::int64_t>());
    // Kept apart from the signed case, because a value above the int64 range would not survive
    // being read as one.
    case Json::value_t::number_unsigned: return Decimal(v.get<std::uint64_t>());
    case Json::value_t::number_float: return Decimal::from_double(v.get<double>());
    default: return std::nullopt;  // null, flags, maps and lists have no number text
  }
}

// A zero is written without its sign: arithmetic keeps the sign of a zero
// (0 x -50 is -0), but "-0" in a stored amount or an answer reads as a loss
// of nothing, and every figure the system shows passes through here.
std::string dec_str(const Decimal& d) {
  if (d.is_finite() && d.is_zero()) return "0";
  return d.normalize().to_plain_string();
}

std::optional<std::string> dec_str(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return dec_str(*d);
}

Decimal round_tick(const Decimal& price, const Decimal& tick, bool up) {
  // With no usable tick the price is returned unrounded, which also keeps the division below from
  // meeting a zero.
  if (tick <= Decimal(0)) return price;
  // Rounds the count of ticks, not the price: 101.03 with a tick of 0.05 is 2020.6 steps, so 2021
  // and 101.05 when `up`, otherwise 2020 and 101.00.
  Decimal steps = (price / tick).to_integral(up ? Rounding::ceiling : Rounding::floor);
  return (steps * tick).quantize(tick);
}

// ---- identifiers --------------------------------------------------------------

namespace {

std::array<unsigned char, 32> sha256(std::string_view data) {
  // Fetched once: a fetch per digest looks the algorithm up in the provider
  // tables, which costs more than hashing a session token, and every
  // request's session check hashes one. The context too is made once for
  // each thread and set up anew for each digest.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  // The null tests come first, so no call below sees a missing algorithm or context. Any failure
  // throws, so the zero-filled array is never handed out as a digest.
  if (!algorithm || !ctx || EVP_DigestInit_ex2(ctx.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1)
    throw std::runtime_error("SHA-256 is not available.");
  return md;
}

}  // namespace

// Callers cannot tell an unset variable from an empty one.
std::string env_or_empty(const char* name) { return platform::env_text(name).value_or(""); }

namespace {
std::string temporary_beside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps processes apart and the atomic counter keeps threads and repeated calls
  // apart. In process 4321 the first name for "a.json" is "a.json.tmp4321.0". Staying in the
  // target's folder lets the later rename remain on one file system.
  return path + ".tmp" + std::to_string(platform::process_id()) + "." + std::to_string(counter++);
}
}  // namespace

// Writes a complete new file beside the old one and renames it over `path` only once the write has
// succeeded, so a failed write leaves the old content in place. Every failure is thrown as
// std::system_error.
void replace_file(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string tmp = temporary_beside(path);
  const int fd = platform::create_exclusive(platform::utf8_path(tmp), static_cast<int>(mode));
  // Thrown before anything exists, so there is no temporary file to remove.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating " + tmp);
  std::error_code err;
  // errno may be 0 after a failed write, and an error code of 0 would count as success and let the
  // rename go ahead; EIO stands in for it.
  if (!platform::write_sync_close(fd, bytes)) err = std::error_code(errno ? errno : EIO, std::generic_category());
  if (!err) std::filesystem::rename(platform::utf8_path(tmp), platform::utf8_path(path), err);
  if (err) {
    // A failed removal goes to its own code, so that `err` still holds the first cause when it is
    // thrown.
    std::error_code ignored;
    std::filesystem::remove(platform::utf8_path(tmp), ignored);
    throw std::system_error(err, "writing " + path);
  }
}

// Mode 0600 lets only the owner read and write.
void replace_private_file(const std::string& path, std::string_view bytes) { replace_file(path, bytes, 0600); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("The system's secure random source failed.");
  return out;
}

std::string uuid4() {
  std::string b = random_bytes(16);
  // The high half of byte 6 becomes the version digit 4: 0xAB turns into 0x4B. The other 122 bits
  // of the identifier, outside this and the variant, stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become the variant 10, so its first digit is 8, 9, a or b: 0xFF
  // turns into 0xBF.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

// Random bytes drawn a block at a time: one draw per identifier cost more
// than the rest of making it. Each thread has its own block, and a forked
// child drops the block it inherited so that it never repeats its parent's.
class RandomPool {
 public:
  // `n` must not exceed the block's 640 bytes, as one refill has to cover a whole request. Bytes
  // too few for a request are discarded with the refill. If the draw throws, used_ is unchanged
  // and nothing is handed out.
  void take(unsigned char* out, std::size_t n) {
    if (used_ + n > sizeof block_) {
      if (RAND_bytes(block_, sizeof block_) != 1) throw std::runtime_error("The secure random source failed.");
      used_ = 0;
    }
    std::copy_n(block_ + used_, n, out);
    // Bytes given out are wiped at once, so the block does not keep a copy of an identifier's
    // random part.
    std::fill_n(block_ + used_, n, 0);
    used_ += n;
  }
  static RandomPool& mine() {
    static std::once_flag registered;
#ifndef _WIN32  // no fork() there
    // The handler is registered once for the process, but runs in the child on the thread that
    // forked. That is the only thread the child has, so resetting its own pool is enough.
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { mine().used_ = sizeof block_; }); });
#endif
    thread_local RandomPool pool;
    return pool;
  }

 private:
  unsigned char block_[640] = {};
  // Starts as fully used, so the first take fills the block before reading from it.
  std::size_t used_ = sizeof block_;
};

}  // namespace

// Lays out a 128-bit number as a ULID does: 48 bits of milliseconds on top, 80 random bits below.
// A later millisecond gives a larger number, while the order within one millisecond is random.
std::string new_id(std::string_view prefix) {
  auto ms = chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
  unsigned char rnd[10];
  RandomPool::mine().take(rnd, sizeof rnd);
  // The mask keeps the time to 48 bits, so the shift by 80 fills the top of the number exactly.
  unsigned __int128 n = static_cast<unsigned __int128>(static_cast<std::uint64_t>(ms) & 0xFFFFFFFFFFFFull) << 80;
  unsigned __int128 r = 0;
  for (unsigned char b : rnd) r = (r << 8) | b;
  n |= r;
  std::string out(26, '0');
  // Filled from the right, five bits at a time. 26 digits could hold 130 bits and there are 128,
  // so the first one carries only three and its index is at most 7.
  for (std::size_t k = 26; k-- > 0;) {
    out[k] = CROCKFORD[static_cast<std::size_t>(n & 31)];
    n >>= 5;
  }
  return std::string(prefix) + out;
}

// The same text always gives the same code. Digits come from the low end of the digest's first
// eight bytes; those 64 bits fill twelve digits and leave four bits for a thirteenth, so any
// further ones would all be CROCKFORD[0].
std::string short_code(std::string_view text, int n) {
  auto md = sha256(text);
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | md[static_cast<std::size_t>(k)];
  std::string out;
  for (int k = 0; k < n; ++k) {
    out += CROCKFORD[v & 31];
    v >>= 5;
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto md = sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

std::string window_key(const std::optional<std::string>& local_token) {
  std::string data(WINDOW_KEY_LABEL);
  if (local_token) data += *local_token;
  auto md = sha256(data);
  // Only the first 16 of the digest's 32 bytes are used, which makes a key of 32 hexadecimal
  // digits.
  return to_hex(std::string_view(reinterpret_cast<const char*>(md.data()), 16));
}

// ---- places -------------------------------------------------------------------

std::string data_dir_path() {
  std::string path = env_or_empty("EXECUTOR_DATA");
  // The fallback depends on the folder the process is in at the time of the call. This function
  // only works out the path; data_dir also creates the folders.
  if (path.empty()) path = platform::path_utf8(std::filesystem::current_path() / "data");
  return path;
}

std::string data_dir() {
  std::string path = data_dir_path();
  platform::create_owner_only_folders(platform::utf8_path(path));
  return path;
}

bool is_loopback(std::string_view host) {
  // Compares the exact text and resolves no names, so a different letter case or an added port
  // does not match.
  return std::find(LOOPBACK.begin(), LOOPBACK.end(), host) != LOOPBACK.end();
}

}  // namespace executor
