// The session a broker login saved on the account, as every request that
// needs it reads it: a missing one refuses the call with the sentence that
// asks for a new login, rather than sending a request the broker must refuse.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "executor/brokers/base.h"
#include "executor/brokers/kit/address.h"

namespace executor::brokers::kit {

// How a saved token is taken.
enum class Blanks { kept, cut };

// "<label>: log in first (today's session is missing)".
std::string session_missing(std::string_view label);

// The account's token under `key` (blanks around cut off when `blanks` says
// so); BrokerError `session_missing(label)` when it is empty.
std::string session_token(const Account& acct, std::string_view label, std::string_view key = "access_token",
                          Blanks blanks = Blanks::kept);

// The order stream at `a` for a broker that takes the session's `token` as
// "Authorization: Bearer <token>" on the upgrade, the token kept out of its
// logs; absent without a token.
std::optional<StreamSpec> bearer_stream(const Account& acct, std::string_view label, const Address& a,
                                        const std::string& token);

}  // namespace executor::brokers::kit
