// The setup file: one executor's settings, strategies and broker accounts,
// with the credentials and source secrets sealed under a passphrase, for
// another executor to import. This part holds the file's format and the
// sealed box.
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "executor/core/json.h"

namespace executor {

class AccountRows;
class Store;
class Vault;

inline constexpr std::string_view SETUP_FORMAT = "zentrovia-executor-setup";
inline constexpr int SETUP_V = 1;
// Settings sections that stay with the machine. "updates" names where this
// machine takes its releases from, "cloud" its own standby copy: a file
// must not change either.
inline constexpr std::array<std::string_view, 6> MACHINE_SECTIONS = {"ui", "machine", "https", "pair", "updates", "cloud"};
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

// The setup file of this executor's stored settings (less the machine's own
// sections and the development keys), strategies and finished accounts;
// with a passphrase also the credentials and source secrets, sealed.
// Only reads. BackupError for a passphrase of 1 to 9 characters.
Json export_setup(Store& store, AccountRows& book, const Vault& vault, const std::string& passphrase,
                  const std::string& version);

// The orders rows in a working status.
std::int64_t working_orders(Store& store);

// The account here that a file account row stands for: the same ref, else
// the paper account of the same label, else the same broker's account of the
// same client code (any case); none when nothing matches.
std::optional<std::string> _match(AccountRows& book, const Json& row);
// `obj` with every text that is a key of `refs` (whole texts only, never map
// keys) replaced by what it maps to, changed in place without recursion.
Json _remap(Json obj, const Json& refs);

// Deepest nesting of a setup file, and of a strategy's settings in it, that is
// read: copying and writing JSON recurse per level, so deeper values are
// refused (the file) or kept as the file's text (a strategy's settings).
inline constexpr std::size_t SETUP_MAX_DEPTH = 64;
// Whether `v` nests no deeper than `max` levels, found without recursion.
bool within_depth(const Json& v, std::size_t max);

// An import checked but not yet written: the file and the box it carries.
struct PreparedImport {
  Json data;
  Json box;  // null when the file brings no sealed keys
};
// The checks that need no key derivation: the file's format and version, no
// working orders, a passphrase when the file has sealed keys. BackupError.
PreparedImport prepare_import(Store& store, Json data, const std::string& passphrase);
// Writes a checked import whose box was opened (`secrets`, {} when none):
// working orders are checked again, then the accounts, strategies, source
// secrets and settings are written as one transaction, so a failure part-way
// leaves everything as it was. The result map (with the keys left out and
// the sections kept from this machine), audited as "setup_imported" with
// all of it but the accounts skipped and the kept sections.
Json apply_import(Store& store, AccountRows& book, const Vault& vault, const PreparedImport& prepared,
                  const Json& secrets, const std::string& who = "ui");
// The whole import in one call (the box opened on the calling thread).
Json import_setup(Store& store, AccountRows& book, const Vault& vault, const Json& data,
                  const std::string& passphrase = {}, const std::string& who = "ui");

}  // namespace executor
