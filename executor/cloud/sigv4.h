// AWS Signature Version 4 in the one shape this client needs: the caller
// hands over the canonical path and query, every given header is signed,
// header values are trimmed only at their ends, the payload is hashed whole
// and the signature travels in the Authorization header.
#pragma once
#include <string>
#include <string_view>

#include "executor/core/models.h"
#include "executor/core/util.h"

namespace executor::cloud {

// The raw 32-byte HMAC-SHA256 of `msg` under `key`.
std::string _hmac(std::string_view key, std::string_view msg);

// The headers to send: every given header under its lower-cased name (value
// trimmed), "x-amz-date", "x-amz-security-token" when a token is given, then
// "Authorization". "host" is signed but not returned: the request must go to
// a URL whose Host header is exactly `host`. `now` is a UTC moment, used as
// given. Pure: no clock, no input or output.
Headers sign_v4(std::string_view method, std::string_view host, std::string_view path, std::string_view query,
                std::string_view body, const Headers& headers, std::string_view region, std::string_view service,
                std::string_view key_id, std::string_view secret, SysTime now, std::string_view token = "");

}  // namespace executor::cloud
