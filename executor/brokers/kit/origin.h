// Addresses that a broker's login reply names for the rest of the session.
// Every later call carries the session's tokens there, so an address is used
// only when it is https and, where the broker's own domain is known, on a
// host of that domain.
#pragma once
#include <string>
#include <string_view>

namespace executor::brokers::kit {

// The scheme and authority of an https address with a host ("https://host"
// or "https://host:port"); "" for anything else.
std::string https_origin(std::string_view url);

// Whether `url` is an https address on `domain` or one of its subdomains
// (letter case aside), with no user part, query or fragment. A port and a
// path are allowed.
bool https_under(std::string_view url, std::string_view domain);

}  // namespace executor::brokers::kit
