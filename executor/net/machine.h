// How this machine shows itself on the network: its card's MAC address, its
// local IPv4 address and its public IP address, each public value with the
// source it came from. Nothing here keeps state or writes anything.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor::machine {

// The cloud instance metadata service (AWS IMDSv2) and the public IP echo
// service. EXECUTOR_METADATA_URL and EXECUTOR_IP_ECHO_URL replace them; set
// to empty text, they switch that lookup off.
inline constexpr char METADATA_URL[] = "http://169.254.169.254";
inline constexpr char ECHO_URL[] = "https://api.ipify.org";
inline constexpr double METADATA_TIMEOUT_S = 1.0;
inline constexpr double ECHO_TIMEOUT_S = 5.0;

// The addresses in force, or nothing when switched off.
std::optional<std::string> metadata_url();
std::optional<std::string> echo_url();
// The public_ip_source detect() records for an address the echo service
// gave: the service's host name; empty when the lookup is off.
std::string echo_source();

// {"mac", "mac_source", "local_ip", "public_ip", "public_ip_source"}, all
// texts. Public IP sources are tried in the order installer, cloud metadata,
// and (only with allow_lookup) the echo service. Never fails.
boost::asio::awaitable<Json> detect(bool allow_lookup = false);

// EXECUTOR_MAC (upper case, "-" as ":") or the network card's address; empty
// when neither is known.
std::string detect_mac();

// The platform's 48-bit node identifier: a network card's hardware address,
// or a random number with the multicast bit (bit 40) set when none is readable.
uint64_t node_id();

// _fmt_mac of `node`, or empty text when its multicast bit marks it random.
std::string mac_of_node(uint64_t node);

// The IPv4 address the system would use toward a private address; no packet
// is sent. Empty when there is no IPv4 route.
std::string local_ip();

// False for blanks, host names, and private, loopback, link-local or
// reserved addresses.
bool _is_public(std::string_view ip);

// The public IPv4 address the metadata service reports, when it is public.
boost::asio::awaitable<std::optional<std::string>> cloud_public_ip();

// "AA:BB:CC:DD:EE:FF" from the low 48 bits of n.
std::string _fmt_mac(uint64_t n);

}  // namespace executor::machine
