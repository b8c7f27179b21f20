// Small crypto shapes the adapters repeat: digests of login checksums,
// reading a session token's claims, and base64 in its several spellings.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/cipher.h"
#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"

namespace executor::brokers::kit {

using executor::sha256_hex;

// Standard base64 with padding.
std::string b64encode(std::string_view data);
// URL-safe base64 ("-" and "_") without padding.
inline std::string b64url_encode(std::string_view data) { return b64u(data); }

// Tolerant decoding of standard or URL-safe base64: "-" and "_" read as "+"
// and "/", white space is skipped and missing padding is supplied. Any other
// character fails with std::invalid_argument.
std::string b64decode(std::string_view text);

// The claims of a JWT (its middle part), read without checking the signature:
// drivers only look at the expiry and the client code the broker put there.
// Anything that is not a JWT with a JSON-object payload gives an empty map.
Json jwt_claims(std::string_view token);

// AES-CBC with PKCS#7 padding; AES-128, -192 or -256 by the key's length (16,
// 24 or 32 bytes), with a 16-byte IV. Other lengths fail with
// std::invalid_argument.
std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view plain);

// ---- sealed bodies: brokers that encrypt their request and reply bodies

// HMAC-SHA256 of `message` under `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Standard base64 read strictly: the "+" and "/" alphabet, "=" padding to a
// multiple of four characters, nothing else. std::invalid_argument otherwise.
std::string b64decode_strict(std::string_view text);

// AES-256-GCM with a 16-byte tag (the core's, without associated data here).
using executor::GcmSealed;
using executor::aes256_gcm_open;
using executor::aes256_gcm_seal;

// The one-line sealed text: base64(IV) "." base64(tag) "." base64(ciphertext),
// standard base64 with padding, under a fresh 16-byte IV (not GCM's usual
// 12: the brokers that speak it draw 16).
std::string gcm_seal_text(std::string_view key, std::string_view plain);
// The plaintext of a sealed text, the IV taken at whatever length it decodes
// to; absent when it is not three pieces of strict base64 or does not
// authenticate.
std::optional<std::string> gcm_open_text(std::string_view key, std::string_view text);

// RSA-OAEP (SHA-256, MGF1 with SHA-256, no label) of `data` under the RSA
// public key whose DER SubjectPublicKeyInfo `public_key_b64` spells in
// base64 (a PEM body without its marker lines, on one line or several).
// std::invalid_argument when that is no RSA public key or the data does not fit.
std::string rsa_oaep_sha256_encrypt(std::string_view public_key_b64, std::string_view data);

}  // namespace executor::brokers::kit
