// The base addresses a broker publishes. A broker that moves a host would
// otherwise need a new build, so each address is a setting of the admin-only
// "brokers" section (`brokers.<broker>.<setting>`), which the account layer
// hands over with the credentials; unset, it is the published value.
#pragma once
#include <string>
#include <string_view>

#include "executor/brokers/base.h"

namespace executor::brokers::kit {

struct Address {
  std::string_view setting;    // the key under `brokers.<broker>`
  std::string_view published;  // what the broker publishes (or last used)
};

// Whether `url` is an https or wss address with a host, no user part and no
// blank or control character in it.
bool https_or_wss(std::string_view url);

// The account's value of `a.setting` (trimmed, trailing "/" dropped), else
// `a.published`. A value that is no https or wss address with a host
// refuses with "<label>: the brokers.<broker>.<setting> setting must be an
// https or wss address with a host".
std::string address(const Account& acct, std::string_view label, const Address& a);

// The set-up step of a broker whose hosts no public source confirms: what
// to do when calls fail to connect, and the settings that hold them.
std::string unconfirmed_step(std::string_view label, std::string_view broker,
                             std::initializer_list<std::string_view> settings);

// `url`, an address under `a.published`, moved under the account's value of
// the setting (unchanged when the setting is unset or `url` lies elsewhere).
std::string under(const Account& acct, std::string_view label, const Address& a, std::string_view url);

}  // namespace executor::brokers::kit
