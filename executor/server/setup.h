// The setup file: one executor's settings, strategies and broker accounts,
// with the credentials and source secrets sealed under a passphrase, for
// another executor to import. This part holds the file's format and the
// sealed box.
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor {

inline constexpr std::string_view SETUP_FORMAT = "zentrovia-executor-setup";
inline constexpr int SETUP_V = 1;
// Settings sections that stay with the machine.
inline constexpr std::array<std::string_view, 4> MACHINE_SECTIONS = {"ui", "machine", "https", "pair"};
// Credential fields that are no secret and travel in the clear.
inline constexpr std::array<std::string_view, 1> NO_SECRET_CREDS = {"callback"};
// Account columns that never appear in the file.
inline constexpr std::array<std::string_view, 3> ACCOUNT_SKIP = {"creds", "session", "session_day"};
// Fewest characters of an export passphrase.
inline constexpr std::size_t MIN_PASSPHRASE = 10;

// The sealed box's key derivation: scrypt N = 32768, r = 8, p = 1 under an
// explicit 64 MiB memory bound, 16 bytes of salt, a 12-byte GCM nonce.
inline constexpr std::uint64_t SETUP_SCRYPT_N = 32768;
inline constexpr std::uint64_t SETUP_SCRYPT_R = 8;
inline constexpr std::uint64_t SETUP_SCRYPT_P = 1;
inline constexpr std::uint64_t SETUP_SCRYPT_MAX_MEMORY = 64ull << 20;
inline constexpr std::size_t SETUP_SALT_BYTES = 16;
inline constexpr std::size_t SETUP_NONCE_BYTES = 12;

// The setup file's error: one finished sentence for the user (answered 400).
class BackupError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The 32-byte key of a passphrase's UTF-8 bytes under `salt`. One scrypt
// derivation: about 32 MiB and a noticeable time, so callers on the event
// loop run it on the blocking pool.
std::string _key(std::string_view passphrase, std::string_view salt);

// The box {"kdf", "cipher", "salt", "nonce", "data"} of `obj`'s stored JSON
// text, under fresh random salt and nonce.
Json seal(const Json& obj, std::string_view passphrase);
// The same under the given salt and nonce (fixed vectors).
Json _seal_with(const Json& obj, std::string_view passphrase, std::string_view salt, std::string_view nonce);
// The value sealed in `box`; BackupError "Wrong passphrase for this file" when
// it does not authenticate, "The file's sealed keys are damaged" when the box
// cannot be read.
Json unseal(const Json& box, std::string_view passphrase);

}  // namespace executor
