// Runs tests/fixtures/crypto/peer.js, an independent Fernet, Ed25519 and HMAC
// implementation on Node's crypto module.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/text.h"

namespace executor::test {

// The peer's output line for `args`; throws when the peer fails.
std::string node_crypto(const std::vector<std::string>& args);
// Like node_crypto, but returns nothing (an empty text) when the peer refuses.
std::string node_crypto_or_empty(const std::vector<std::string>& args);

using executor::to_hex;
std::string from_hex(std::string_view hex);

}  // namespace executor::test
