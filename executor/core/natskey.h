// NATS user keys (nkeys): Ed25519 key pairs whose public key is written as
// base32 text with a type byte and a CRC-16, and nonce signatures. The seed
// is raw bytes only; its text form is never made.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace executor::nats {

// The type byte of a user public key: its text begins with "U".
inline constexpr int PREFIX_USER = 20 << 3;

// CRC-16/XMODEM.
std::uint16_t _crc16(std::string_view data);
// The 56-character key text of a 32-byte public key with type byte `prefix`
// (0 to 255; std::invalid_argument otherwise).
std::string encode_public(int prefix, std::string_view raw);

struct UserKey {
  std::string seed;    // 32 raw bytes
  std::string public_key;  // key text
};
// A new key pair from the system's secure random source.
UserKey new_user_key();
// The URL-safe base64 Ed25519 signature of the nonce, without padding;
// InvalidValueError unless `seed` is 32 bytes.
std::string nats_sign(std::string_view seed, std::string_view nonce);

}  // namespace executor::nats
