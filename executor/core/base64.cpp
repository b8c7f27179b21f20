// Base64 coding (URL-safe and standard alphabets). Kept apart from the
// signing code so that programs without OpenSSL (the Windows desktop
// program) share it.
#include <array>
#include <cstdint>

#include "executor/core/signing.h"

namespace executor {

namespace {

// The position of a character is its 6-bit value. Both encoders index this URL-safe table; b64_std
// swaps the last two characters afterwards.
constexpr char B64U_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes either alphabet, with -1 for other bytes, which lets b64u_dec skip them.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::string b64u_padded(std::string_view bytes) {
  std::string out;
  // Whole groups, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap around for inputs under two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int shift : {18, 12, 6, 0}) out += B64U_ALPHABET[(v >> shift) & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte 0x4D gives the digits 19 and 16, hence
    // "TQ==".
    const uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out += B64U_ALPHABET[(v >> 18) & 0x3F];
    out += B64U_ALPHABET[(v >> 12) & 0x3F];
    out += rest == 2 ? B64U_ALPHABET[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string b64u(std::string_view bytes) {
  std::string out = b64u_padded(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string b64_std(std::string_view bytes) {
  std::string out = b64u_padded(bytes);
  for (char& c : out) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return out;
}

namespace {
// Standard base64 digit values; -1 for every other byte.
constexpr std::array<signed char, 256> B64_STD_DIGITS = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();
}  // namespace

// One pass over the text: sealed broker replies run to megabytes.
std::string b64_std_dec(std::string_view text) {
  // Pads are mandatory here, unlike in b64u_dec. Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) throw InvalidValueError("not base64 text");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t digits = text.size() - pad;
  // The division drops the spare bits: 2 digits make 1 byte and 3 make 2, so the writes below fill
  // the string exactly.
  std::string out(digits * 6 / 8, '\0');
  char* o = out.data();
  // A '=' anywhere but in the pads counted above has no table value and is refused here too.
  auto digit = [&](std::size_t i) {
    const int v = B64_STD_DIGITS[static_cast<unsigned char>(text[i])];
    if (v < 0) throw InvalidValueError("not base64 text");
    return static_cast<std::uint32_t>(v);
  };
  std::size_t i = 0;
  for (; i + 4 <= digits; i += 4) {
    const std::uint32_t n = digit(i) << 18 | digit(i + 1) << 12 | digit(i + 2) << 6 | digit(i + 3);
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8 & 0xFF);
    *o++ = static_cast<char>(n & 0xFF);
  }
  // The length is a multiple of four and at most two pads were removed, so 0, 2 or 3 digits remain
  // at this point, never one.
  if (digits - i >= 2) {  // the padded group: one or two bytes
    const std::uint32_t n = digit(i) << 18 | digit(i + 1) << 12 | (digits - i == 3 ? digit(i + 2) << 6 : 0);
    *o++ = static_cast<char>(n >> 16);
    if (digits - i == 3) *o++ = static_cast<char>(n >> 8 & 0xFF);
  }
  return out;
}

// Lenient on purpose: the signal service and older stored values write keys
// and signatures with and without pads, in either alphabet.
std::string b64u_dec(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7F)
      throw InvalidValueError("The base64 text holds a character beyond ASCII.");
  std::string s(text);
  // Supplying the missing pads sends unpadded text through the same exit as padded text: "TQ"
  // becomes "TQ==". Skipped characters count towards this length as well.
  s.append((4 - s.size() % 4) % 4, '=');

  std::string out;
  int quad_pos = 0, pads = 0;
  uint32_t left = 0;
  for (unsigned char c : s) {
    if (c == '=') {
      // Pads count only after two data characters, and decoding ends at the pad that completes the
      // group, so later text is ignored. Earlier pads are passed over.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = b64_value(c);
    if (v < 0) continue;
    pads = 0;
    // `left` carries the bits not yet written: 6 after the first character, 4 after the second, 2
    // after the third.
    switch (quad_pos) {
      case 0: left = v; break;
      case 1: out += static_cast<char>((left << 2) | (v >> 4)); left = v & 0x0F; break;
      case 2: out += static_cast<char>((left << 4) | (v >> 2)); left = v & 0x03; break;
      case 3: out += static_cast<char>((left << 6) | v); left = 0; break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  // One character carries only 6 bits, too few for a byte, so no padding could complete it.
  if (quad_pos == 1)
    throw InvalidValueError("The base64 text has one data character more than a multiple of four.");
  if (quad_pos != 0) throw InvalidValueError("The base64 text has incorrect padding.");
  return out;
}

}  // namespace executor
