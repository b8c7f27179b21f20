// The driver of Dhan's trading API, version 2: three ways to log in (PIN
// and TOTP, the consent page of an API key, a pasted 24-hour token), limit
// orders, order book and positions, market-feed quotes, profile and funds,
// the order-update websocket and the one CSV scrip master. It builds
// requests and reads replies; the account layer sends them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace dhan {

// The trading API; every path of the trading calls is appended to it.
inline constexpr std::string_view API = "https://api.dhan.co/v2";
// The login service: TOTP login and the consent of an API key.
inline constexpr std::string_view AUTH = "https://auth.dhan.co";
inline constexpr std::string_view MASTER_URL = "https://images.dhan.co/api-data/api-scrip-master.csv";
inline constexpr std::string_view STREAM = "wss://api-order-update.dhan.co";
// The settings (under brokers.dhan) that replace the API, login and stream.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view AUTH_SETTING = "auth_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
// Dhan's customer web site, as user-facing texts name it.
inline constexpr std::string_view WEB_SITE = "web.dhan.co";

// Exchange code to Dhan's exchange segment, and back.
extern const std::map<std::string, std::string, std::less<>> SEGMENT;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;
// The scrip master's (exchange id, segment letter) to the exchange code.
extern const std::map<std::pair<std::string, std::string>, std::string, std::less<>> MASTER_EXCH;

// The reason of a refused or unreadable reply, without a prefix.
std::string _err(const Response& resp);
// The order-book status of a Dhan order status word (any case).
BrokerStatus _status(std::string_view s);
// The tick size of a master cell in rupees: values of 1 or more are paise.
std::optional<Decimal> _tick(std::string_view cell);

// Offers the driver class "Dhan".
void register_drivers(Registrar& r);

}  // namespace dhan

class Dhan : public BrokerDriver {
 public:
  Dhan();

  // Content-Type, Accept and access-token; refuses without a session token.
  Headers _headers(const Account& acct) const;
  // The client code, else the session's client id, trimmed; refuses without.
  std::string _client_id(const Account& acct) const;
  // The master row's securityId: its broker token, else its exchange token.
  std::string _security_id(const MasterRow& sym) const;

  // ---- login
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  Request totp_login(const Account& acct, const Json& params) const;
  TextMap parse_totp_login(const Account& acct, const Response& resp, const Json& params) const;
  TextMap _app(const Account& acct) const;
  Request generate_consent(const Account& acct) const;
  std::string consent_login_url(const Account& acct, const Response& resp) const;
  awaitable<std::string> start_consent(Account acct, Send send) const;
  Request consume_consent(const Account& acct, const std::string& token_id) const;
  TextMap parse_consume_consent(const Account& acct, const Response& resp, const Json& params) const;

  // ---- profile and funds
  EXECUTOR_DRIVER_PROFILE;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  EXECUTOR_DRIVER_FUNDS;

  // ---- orders
  EXECUTOR_DRIVER_ORDERS;

  // ---- book, positions, quotes
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_QUOTES;

  // ---- order updates
  EXECUTOR_DRIVER_STREAM;

  // ---- symbol master
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

 private:
  // The rows of a book read: a 2xx whose JSON is a list, or a map whose
  // `data` is one; anything else is a read that failed.
  const Json& _rows(const Response& resp, const std::string& what) const;
};

}  // namespace executor::brokers
