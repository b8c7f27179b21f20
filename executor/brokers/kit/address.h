// The base addresses a broker publishes. A broker that moves a host would
// otherwise need a new build, so each address is a setting of the admin-only
// "brokers" section (`brokers.<broker>.<setting>`), which the account layer
// hands over as the account's `settings`; unset, it is the published value.
// An account's own credentials never name an address: every secret of the
// account is sent to it, and a member may change those.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "executor/brokers/base.h"

namespace executor::brokers::kit {

// REST calls and login pages go over https, order streams over wss.
enum class AddressKind { rest, stream };

struct Address {
  std::string_view setting;    // the key under `brokers.<broker>`
  std::string_view published;  // what the broker publishes (or last used)
  // The kind the published value has.
  AddressKind kind() const;
};

// Every name under `brokers.<broker>` that some adapter reads an address
// from, with the kind of address it holds.
struct AddressSetting {
  std::string_view setting;
  AddressKind kind;
};
extern const std::array<AddressSetting, 16> ADDRESS_SETTINGS;
// The kind of the address setting `name`; absent for a name that holds no
// address (such as a key every app shares).
std::optional<AddressKind> address_setting(std::string_view name);

// The longest host a name can be (a DNS name's 253 characters), and the
// longest address kept: every one is stored, logged and sent with each call.
inline constexpr std::size_t HOST_MAX = 253;
inline constexpr std::size_t ADDRESS_MAX = 2048;

// Whether `url` is an https or wss address with a host, no user part and no
// blank, control or non-ASCII character in it (a host in other letters is
// written in its "xn--" form), of at most ADDRESS_MAX characters with a host
// of at most HOST_MAX.
bool https_or_wss(std::string_view url);
// The same, of the scheme `kind` asks for.
bool address_of_kind(std::string_view url, AddressKind kind);
// Whether `url` or its host is longer than the bounds above.
bool beyond_lengths(std::string_view url);
// "the brokers.<broker>.<setting> setting must be an https address with a
// host, in ASCII letters (...)": the rule a value of the setting breaks. A
// value `refused` beyond the lengths is told so instead: the rule's words
// name none of them.
std::string address_rule(std::string_view broker, std::string_view setting, AddressKind kind,
                         std::string_view refused = {});

// A setting's value as an address: trimmed, trailing "/" dropped.
std::string address_value(std::string_view set);

// A server address typed into an account's form (`CredField::address`), as
// calls use it: trimmed, "https://" put before a bare host, trailing "/"
// dropped. Absent when that is no https address with a host (and a port of
// digits, when one is given), in ASCII, without a user part: every key of
// the account is sent there, so never over plain HTTP.
std::optional<std::string> typed_address(std::string_view typed);
// "the <label> must be an https address ...": the rule a typed address
// breaks; for a value `refused` beyond the lengths, that it is too long.
std::string typed_address_rule(std::string_view label, std::string_view refused = {});

// The account's setting `a.setting` (trimmed, trailing "/" dropped), else
// `a.published`. A value that is no address of the published one's kind
// refuses with "<label>: " and the setting's `address_rule`.
std::string address(const Account& acct, std::string_view label, const Address& a);

// The set-up step of a broker whose hosts no public source confirms: what
// to do when calls fail to connect, and the settings that hold them.
std::string unconfirmed_step(std::string_view label, std::string_view broker,
                             std::initializer_list<std::string_view> settings);

// `url`, an address under `a.published`, moved under the account's value of
// the setting (unchanged when the setting is unset or `url` lies elsewhere).
std::string under(const Account& acct, std::string_view label, const Address& a, std::string_view url);

// Refuses, with std::invalid_argument and a sentence naming the setting, a
// "brokers" settings section that is no map of broker names to maps of
// texts, or whose address settings hold no address of their kind.
void check_brokers_section(const Json& section);

}  // namespace executor::brokers::kit
