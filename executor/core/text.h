// Text helpers for every layer: trimming, ASCII case, UTF-8 decoding and
// hexadecimal digits. Each rule lives here once, so that every caller trims,
// folds and decodes text the same way.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace executor {

// ---- trimming

// ASCII white space as the C locale classifies it.
inline constexpr std::string_view SPACES = " \t\n\v\f\r";

// `s` without any of `chars` at its start, its end, or both ends. The views
// share `s`'s storage.
std::string_view trim_start_view(std::string_view s, std::string_view chars = SPACES);
std::string_view trim_end_view(std::string_view s, std::string_view chars = SPACES);
std::string_view trim_view(std::string_view s, std::string_view chars = SPACES);
// As trim_view, as a text of its own, safe to keep after `s` is gone.
std::string trim(std::string_view s, std::string_view chars = SPACES);

// ---- ASCII case; every other byte (UTF-8 included) stays as it is

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Equal but for ASCII case.
bool iequals(std::string_view a, std::string_view b);

// ---- UTF-8

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One step through UTF-8 text: a character, or an invalid run.
struct Utf8Step {
  bool valid;
  char32_t code_point;  // REPLACEMENT_CHARACTER for an invalid run
  std::size_t size;     // bytes taken, at least one
};

// Decodes what starts `s` (which must not be empty), strictly: overlong forms,
// surrogates (U+D800 to U+DFFF), values above U+10FFFF and cut sequences are
// invalid. An invalid run is the longest start of a well-formed sequence that
// the following byte breaks, or one byte that can start none; one
// REPLACEMENT_CHARACTER per run is the replacement Unicode recommends.
Utf8Step decode_utf8(std::string_view s);

// Replaces every invalid run of `s` by U+FFFD, in place; valid text is left
// as it is, without a copy.
void replace_invalid_utf8(std::string& s);

// Unicode white space (the White_Space property).
bool unicode_space(char32_t c);
// `s` with every run of white space turned into `gap` (nothing when empty),
// none left at either end.
std::string squeeze_spaces(std::string_view s, std::string_view gap = " ");

// Whether every byte of `s` belongs to a valid UTF-8 sequence.
bool valid_utf8(std::string_view s);

// An HTTP token (a method, a header or cookie name): one or more letters,
// digits or any of "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view s);

// The longest start of `s` that holds at most `max_chars` characters and at
// most `max_bytes` bytes without splitting a character. An invalid run counts
// as one character, so a cut of any bytes never splits a valid character.
std::string cut_utf8(std::string_view s, std::size_t max_chars, std::size_t max_bytes = std::string_view::npos);

// The number of characters in `s`; an invalid run counts as one.
std::size_t utf8_length(std::string_view s);

// Appends the UTF-8 form of `cp` (a scalar value: not a surrogate, at most
// U+10FFFF; the caller checks).
void append_utf8(std::string& out, char32_t cp);

// ---- hexadecimal

enum class HexCase { lower, upper };

// The digit of a value from 0 to 15.
char hex_digit(unsigned value, HexCase letters = HexCase::lower);
// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_value(char c);
// Two digits per byte, high half first.
std::string to_hex(std::string_view bytes, HexCase letters = HexCase::lower);

}  // namespace executor
