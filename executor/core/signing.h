// Trust between the executor and the signal service: the canonical JSON byte
// form that alert envelopes are signed over, the Ed25519 key ring that checks
// those signatures, the HMAC request proof, and base64url coding.
//
// Byte strings are carried in std::string.
#pragma once
#include <array>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "executor/core/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace executor {

// A value JSON can hold that the canonical form refuses (NaN, infinities,
// text that is not valid UTF-8), or text that is not valid base64.
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of a kind JSON has no form for.
class NotJsonError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The canonical UTF-8 bytes of `value`: no whitespace, members sorted by
// UTF-16 code units, integers exact, doubles by the shortest round-trip rule.
std::string canonical(const Json& value);

// base64url without pad characters.
std::string b64u(std::string_view bytes);
// base64url with pad characters (the Fernet key and token form).
std::string b64u_padded(std::string_view bytes);
// Standard base64 ("+" and "/") with padding.
std::string b64_std(std::string_view bytes);
// Standard base64 read strictly: only its alphabet, "=" padding at the end
// and to a multiple of four; InvalidValueError otherwise.
std::string b64_std_dec(std::string_view text);
// Reads base64url (or standard base64) with or without pads, skipping
// characters outside the alphabet; throws InvalidValueError when it cannot.
std::string b64u_dec(std::string_view text);

// An Ed25519 key held in an OpenSSL key object. Signatures are checked by
// libsodium against the raw public key, in half the time OpenSSL takes: every
// alert's decision waits for that check.
class Ed25519Key {
 public:
  Ed25519Key() = default;
  static Ed25519Key generate();
  // Throws InvalidValueError unless `raw` is exactly 32 bytes.
  static Ed25519Key from_private_raw(std::string_view raw);
  static Ed25519Key from_public_raw(std::string_view raw);

  bool valid() const { return pkey_ != nullptr; }
  std::string public_raw() const;
  std::string private_raw() const;
  std::string sign(std::string_view message) const;
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  explicit Ed25519Key(EVP_PKEY* k);
  std::shared_ptr<EVP_PKEY> pkey_;
  std::array<unsigned char, 32> public_{};
};

// A copy of `envelope` without its "sig", with "kid" set, signed over its
// canonical form.
Json sign(const Json& envelope, const Ed25519Key& priv, const std::string& kid);

// A new private key and the b64u text of its public key.
std::pair<Ed25519Key, std::string> new_keypair();

// The signal service's public keys by id. A pinned id keeps its first key for
// the life of the ring; nothing is ever removed.
class KeyRing {
 public:
  // Adds every entry of the map as pinned; entries that add() refuses are skipped.
  explicit KeyRing(const Json& pinned = Json());

  // False (and nothing changed) for a pinned id or a key that is not text
  // decoding to exactly 32 bytes.
  bool add(const std::string& kid, const Json& pub_b64u, bool pinned = false);

  // True when the envelope's "sig" is a good signature of everything else in
  // it under the key named by its "kid". NotJsonError passes through.
  bool verify(const Json& envelope) const;

  const std::map<std::string, Ed25519Key>& keys() const { return keys_; }
  const std::set<std::string>& pinned() const { return pinned_; }

 private:
  std::map<std::string, Ed25519Key> keys_;
  std::set<std::string> pinned_;
};

// The HMAC-SHA256 proof (64 lowercase hex digits) over the upper-cased
// method, the path with query, the body's SHA-256, ts and nonce, one a line.
std::string hmac_auth(std::string_view secret, std::string_view method, std::string_view path_q,
                      std::string_view body, std::string_view ts, std::string_view nonce);

// The raw 32-byte HMAC-SHA256 of `message` under `key` (which may be empty).
std::string hmac_sha256(std::string_view key, std::string_view message);

// Equal texts, compared in time that does not depend on where they differ
// (only their lengths show), for secrets and MACs a caller supplies.
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace executor
