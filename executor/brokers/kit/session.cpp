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

std::optional<StreamSpec> bearer_stream(const Account& acct, std::string_view label, const Address& a,
                                        const std::string& token) {
  if (token.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = address(acct, label, a);
  spec.headers = {{"Authorization", "Bearer " + token}};
  spec.secrets = {token};
  return spec;
}

}  // namespace executor::brokers::kit
