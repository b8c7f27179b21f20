#include "executor/core/natskey.h"

#include <stdexcept>

#include "executor/core/signing.h"

namespace executor::nats {

namespace {

constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// RFC 4648 base32 without "=" padding.
std::string base32(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += BASE32[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace

std::uint16_t _crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (const char c : data) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

std::string encode_public(int prefix, std::string_view raw) {
  if (prefix < 0 || prefix > 255) throw std::invalid_argument("a key type byte is 0 to 255, not " + std::to_string(prefix));
  std::string body(1, static_cast<char>(prefix));
  body += raw;
  const std::uint16_t crc = _crc16(body);
  body += static_cast<char>(crc & 0xFF);
  body += static_cast<char>(crc >> 8);
  return base32(body);
}

UserKey new_user_key() {
  const Ed25519Key key = Ed25519Key::generate();
  return {key.private_raw(), encode_public(PREFIX_USER, key.public_raw())};
}

std::string nats_sign(std::string_view seed, std::string_view nonce) {
  return b64u(Ed25519Key::from_private_raw(seed).sign(nonce));
}

}  // namespace executor::nats
