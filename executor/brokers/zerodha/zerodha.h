// The driver of Zerodha's Kite Connect API, version 3: browser login with
// the request-token exchange, profile, limit orders of the "regular"
// variety, order book and positions, funds, quotes, the instrument master,
// the order websocket and signed postbacks. It builds requests and reads
// replies; the account layer sends them.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace zerodha {

// The REST API; every path of the driver is appended to it.
inline constexpr std::string_view API = "https://api.kite.trade";
inline constexpr std::string_view LOGIN_PAGE = "https://kite.zerodha.com/connect/login";
inline constexpr std::string_view STREAM = "wss://ws.kite.trade";
// The settings (under brokers.zerodha) that replace the API, login page and stream.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view LOGIN_PAGE_SETTING = "login_page";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
inline constexpr std::string_view DEVELOPER_SITE = "https://developers.kite.trade";

// Kite's `exchange` value of an instrument's exchange code.
extern const std::map<std::string, std::string, std::less<>> EXCH;


// The NSE trading symbol of an instrument (the rule other adapters share).
std::string trading_symbol(const Instrument& inst);

// Offers the driver class "Zerodha".
void register_drivers(Registrar& r);

}  // namespace zerodha

class Zerodha : public BrokerDriver {
 public:
  Zerodha();

  // X-Kite-Version, then the token authorisation; refuses without a session.
  Headers _headers(const Account& acct) const;

  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_QUOTES;

  std::string postback_check(const Account& acct, const Json& payload) const override;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  // The master's row, else one built by the NSE naming rule: never refuses.
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
