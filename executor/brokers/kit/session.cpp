#include "executor/brokers/kit/session.h"

#include "executor/core/text.h"

namespace executor::brokers::kit {

std::string session_missing(std::string_view label) {
  return std::string(label) + ": log in first (today's session is missing)";
}

std::string session_token(const Account& acct, std::string_view label, std::string_view key, Blanks blanks) {
  std::string token = acct.creds.get(key);
  if (blanks == Blanks::cut) token = trim(token);
  if (token.empty()) throw BrokerError(session_missing(label));
  return token;
}

}  // namespace executor::brokers::kit
