// Small crypto shapes the adapters repeat: digests of login checksums,
// reading a session token's claims, and base64 in its several spellings.
#pragma once
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"

namespace executor::brokers::kit {

using executor::sha256_hex;

// Whether two texts (digests, signatures) are equal, in time that depends on
// their length only, never on where they differ.
bool same_secret_text(std::string_view a, std::string_view b);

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

}  // namespace executor::brokers::kit
