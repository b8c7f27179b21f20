// Symmetric sealing shared by the components that encrypt: AES-256-GCM with
// optional associated data, and the scrypt key derivation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace executor {

inline constexpr std::size_t GCM_TAG_BYTES = 16;

// AES-256-GCM with a 16-byte tag. The key must be 32 bytes and the IV at
// least one (std::invalid_argument otherwise).
struct GcmSealed {
  std::string ciphertext;
  std::string tag;
};
GcmSealed aes256_gcm_seal(std::string_view key, std::string_view iv, std::string_view plain,
                          std::string_view aad = {});
// The plaintext, or absent when the tag does not authenticate the text and
// the associated data under this key and IV (a tag that is not 16 bytes, a
// key that is not 32 or an empty IV never does).
std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                           std::string_view tag, std::string_view aad = {});

// HKDF-SHA256 (RFC 5869) of `ikm` without salt, under `info`, to `length`
// bytes. std::runtime_error when the derivation fails.
std::string hkdf_sha256(std::string_view ikm, std::string_view info, std::size_t length = 32);

// scrypt of `passphrase` under `salt` to `length` bytes. The memory bound is
// passed explicitly: OpenSSL's default of 32 MiB refuses N = 32768, r = 8,
// which needs 32 MiB of its own plus overhead. std::runtime_error when the
// derivation refuses the parameters.
std::string scrypt(std::string_view passphrase, std::string_view salt, std::uint64_t n, std::uint64_t r,
                   std::uint64_t p, std::uint64_t max_memory, std::size_t length);

}  // namespace executor
