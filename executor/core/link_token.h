// The single-use link token that signs a browser or the desktop program in
// without a password: "<ts>.<nonce>.<mac>", the MAC an HMAC-SHA256 under a
// key both sides hold. The cloud copy's sign-in link and the app window's
// hand-off both carry one.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace executor {

// A token is good this many seconds either side of the checker's clock;
// used nonces are remembered twice as long.
inline constexpr int LINK_TTL_S = 120;

// Nonce -> the Unix time (seconds) its token was accepted.
using UsedNonces = std::map<std::string, double>;

// A new token under `key` for Unix time `now` (the clock when absent).
std::string link_token(std::string_view key, std::optional<double> now = std::nullopt);

// True only for a well-formed token under `key`, within LINK_TTL_S of `now`
// (either way, the bound included), whose nonce is not in `used`; then the
// nonce is recorded and entries older than twice the TTL are dropped. A
// refused token changes nothing. Never throws for a malformed token.
bool link_token_ok(std::string_view key, std::string_view token, UsedNonces& used,
                   std::optional<double> now = std::nullopt);

}  // namespace executor
