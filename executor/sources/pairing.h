// The service key: one pasted text that carries the signal service's
// address, a key id, the service user, the shared secret and, optionally,
// the service's signing keys. `make` writes one, `parse` reads and checks a
// pasted one, `trusted_keys` decides which of its signing keys are trusted.
#pragma once
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/pair_code.h"

namespace executor::pairing {

// The signal service's own domain; outside development mode a key must
// point at it or at one of its subdomains.
inline constexpr std::string_view SERVICE_DOMAIN = "zentrovia.com";

inline constexpr std::string_view BAD =
    "This pairing key isn't valid. Copy it again from Zentrovia (Trade \u2192 Broker \u2192 Executor keys).";
inline constexpr std::string_view OLD_SETUP =
    "This key is from the older setup. Make a new key in Zentrovia (Trade \u2192 Broker \u2192 Executor keys) and "
    "paste that.";
inline constexpr std::string_view NEWER =
    "This key is for a newer executor. Update the executor, then paste it again.";
inline constexpr std::string_view ELSEWHERE = "This key points somewhere other than Zentrovia, so it was not used.";

// `keys`: key id -> public key text; null or empty writes no "keys" member.
std::string make(const std::string& addr, const std::string& key_id, const std::string& client,
                 const std::string& secret, const Json& keys = nullptr);

// {"address", "key", "client", "secret", "keys"}; InvalidValueError with one
// of the messages above, shown to the user as it is.
Json parse(std::string_view key);

// The key's signing keys to trust: none once keys are pinned, except in
// development mode.
Json trusted_keys(const Json& parsed, const Json& built_in);

// EXECUTOR_DEV is exactly "1", read afresh.
bool dev_mode();

}  // namespace executor::pairing
