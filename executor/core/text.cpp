/*
 * Trims, case-folds, decodes, measures and cuts text, and turns bytes into hexadecimal. The UTF-8
 * work rests on decode_utf8, which takes one character or one invalid run from the start of a view
 * and reports its size. The callers advance by that size, at least one byte, so their loops end on
 * malformed input too. ASCII is mostly handled before the decoder is called, as a shortcut that
 * gives the same result. No function here keeps state between calls.
 */
#include "executor/core/text.h"

#include <cstdint>
#include <cstring>

namespace executor {

// ---------------------------------------------------------------- trimming

std::string_view trim_start_view(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  // Text made up wholly of `chars` gives a default view, whose data pointer is null and does not
  // point into `s`.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_end_view(std::string_view s, std::string_view chars) {
  const auto last = s.find_last_not_of(chars);
  // `last` is the index of the final byte to keep, hence the + 1: for "ab  " it is 1 and the view
  // has 2 bytes.
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim_view(std::string_view s, std::string_view chars) {
  return trim_end_view(trim_start_view(s, chars), chars);
}

std::string trim(std::string_view s, std::string_view chars) { return std::string(trim_view(s, chars)); }

// ---------------------------------------------------------------- case

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size check also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------- UTF-8

namespace {

// A lead byte: how many continuation bytes follow it and the range its first
// one must lie in. The narrowed first ranges are what rule out overlong forms
// (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
struct Lead {
  int more = -1;  // -1: the byte starts no sequence
  unsigned char low = 0x80, high = 0xBF;
  char32_t bits = 0;
};

Lead lead_of(unsigned char b) {
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong two-byte
  // forms, so all of them fall through to the default Lead with `more` at -1.
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF, b & 0x1Fu};
  if (b >= 0xE0 && b <= 0xEF)
    return {2, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80), static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF),
            b & 0x0Fu};
  if (b >= 0xF0 && b <= 0xF4)
    return {3, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80), static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF),
            b & 0x07u};
  return {};
}

}  // namespace

Utf8Step decode_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {true, b0, 1};
  const Lead lead = lead_of(b0);
  if (lead.more < 0) return {false, REPLACEMENT_CHARACTER, 1};
  // Each continuation byte adds six bits below those of the lead. E2 82 AC starts with 2, becomes
  // 0x82 after the second byte and 0x20AC after the third.
  char32_t cp = lead.bits;
  for (int k = 1; k <= lead.more; ++k) {
    const auto i = static_cast<std::size_t>(k);
    // Past the end the byte reads as 0, which is below every lower bound, so a cut sequence fails
    // the same range test as a wrong byte.
    const unsigned char b = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
    const unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
    // The size is `i`, the bytes accepted so far, and leaves out the offending byte, which may
    // start a character of its own. E2 82 41 gives an invalid run of 2, and the next step reads
    // 'A'.
    if (b < low || b > high) return {false, REPLACEMENT_CHARACTER, i};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {true, cp, static_cast<std::size_t>(lead.more) + 1};
}

bool valid_utf8(std::string_view s) {
  // Masters and replies are nearly all ASCII: eight bytes at a time first.
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < s.size();) {
    // memcpy reads the word without needing `s` to be aligned, and the mask is the same in every
    // byte, so byte order does not matter. The size test comes first, so the copy stays inside the
    // text.
    if (std::uint64_t word; i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & HIGH_BITS) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(s.substr(i));
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

void replace_invalid_utf8(std::string& s) {
  // Most texts are valid, and most of their bytes ASCII: find the first
  // invalid run before copying anything.
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(std::string_view(s).substr(i));
    if (!step.valid) break;
    i += step.size;
  }
  if (i == s.size()) return;
  // The valid start is copied as it stands, and decoding resumes at the invalid run. A separate
  // string is needed because U+FFFD takes three bytes, which may be more than the run it replaces.
  std::string out(s, 0, i);
  while (i < s.size()) {
    const Utf8Step step = decode_utf8(std::string_view(s).substr(i));
    if (step.valid) out.append(s, i, step.size);
    else out += "\xEF\xBF\xBD";
    i += step.size;
  }
  s.swap(out);
}

// ASCII bytes are one character each without decoding, eight at a time;
// recorded lines and replies are nearly all ASCII.
std::size_t utf8_length(std::string_view s) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::uint64_t word; i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & HIGH_BITS) == 0)) {
      i += 8;
      chars += 8;
      continue;
    }
    // An invalid run advances by its whole size but adds one to the count, which keeps this in
    // step with cut_utf8.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_utf8(s.substr(i)).size;
    ++chars;
  }
  return chars;
}

std::string cut_utf8(std::string_view s, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < s.size() && chars < max_chars; ++chars) {
    const std::size_t size = static_cast<unsigned char>(s[end]) < 0x80 ? 1 : decode_utf8(s.substr(end)).size;
    // `end` never passes `max_bytes`, so the subtraction cannot wrap, and npos works as no limit.
    // With max_bytes 3, "a" followed by a three-byte character stops after "a", since 3 is more
    // than the 2 left.
    if (size > max_bytes - end) break;
    end += size;
  }
  return std::string(s.substr(0, end));
}

// ---------------------------------------------------------------- hexadecimal

char hex_digit(unsigned value, HexCase letters) {
  static constexpr std::string_view LOWER = "0123456789abcdef", UPPER = "0123456789ABCDEF";
  // The mask keeps the index inside the table; only the low four bits of a larger value count.
  return (letters == HexCase::upper ? UPPER : LOWER)[value & 15];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::string_view bytes, HexCase letters) {
  // Sized once and filled in place: each session check writes one.
  const std::string_view digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and its shift a wrong index. As
    // unsigned, 0xAF gives 10 and 15, so "af".
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 15];
  }
  return out;
}

// Picks the shortest form that holds `cp`, as decode_utf8 demands. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. The shifts bind tighter than the |, so
// they need no brackets.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_http_token(std::string_view s) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    // Spelled-out ranges keep the answer independent of the locale, and bytes of 0x80 and above
    // fail.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Unicode white space (the White_Space property).
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// `s` with every run of white space turned into `gap` (nothing when empty),
// none left at either end.
std::string squeeze_spaces(std::string_view s, std::string_view gap) {
  std::string out;
  bool pending = false;
  while (!s.empty()) {
    Utf8Step step = decode_utf8(s);
    if (step.valid && unicode_space(step.code_point)) {
      // A gap is only noted here and written when a later character arrives, so leading space
      // (`out` still empty) and trailing space leave nothing. "  a \t b " becomes "a b" with a gap
      // of one space.
      pending = !out.empty();
    } else {
      if (pending) out += gap;
      pending = false;
      // An invalid run is copied byte for byte; it is neither replaced nor taken for space.
      out += s.substr(0, step.size);
    }
    s.remove_prefix(step.size);
  }
  return out;
}

}  // namespace executor
