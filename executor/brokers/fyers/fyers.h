// The driver of the Fyers API v3: the daily browser login with its auth-code
// exchange, profile, limit orders on "/orders/sync", order book, positions,
// funds, market depth, the order websocket and the two header-less symbol
// masters. It builds requests and reads replies; the account layer sends them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace fyers {

inline constexpr std::string_view API = "https://api-t1.fyers.in/api/v3";
inline constexpr std::string_view DATA = "https://api-t1.fyers.in/data";
inline constexpr std::string_view STREAM = "wss://socket.fyers.in/trade/v3";
inline constexpr std::string_view SYMBOLS = "https://public.fyers.in";
// The settings (under brokers.fyers) that replace the API, data and stream.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view DATA_SETTING = "data_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
inline constexpr std::string_view DASHBOARD = "myapi.fyers.in";

// The exchange part of a Fyers symbol, by the executor's exchange code.
extern const std::map<std::string, std::string, std::less<>> PREFIX;
// (Fyers exchange number, segment number) to the executor's exchange code.
extern const std::map<std::pair<std::int64_t, std::int64_t>, std::string> EXCH_SEG;
// The two master files and the exchange each lists, in download order.
extern const std::vector<std::pair<std::string, std::string>> MASTERS;

// True for HTTP 200 with "s" exactly "ok".
bool _ok(const Response& resp);
// Fyers' reason for a failed reply: "message (code)", the message, the
// reply's first 200 characters, or "HTTP <status>".
std::string _err(const Response& resp);
// The executor's exchange of a row with Fyers' "exchange" and "segment"
// numbers; "" for any other pair.
std::string _exch(const Json& row);
// The exchange token inside a Fyers token: all after its first ten
// characters; absent for ten or fewer.
std::optional<std::string> _exch_token(const Json* fytoken);
// Fyers' trading symbol of an instrument ("NSE:NIFTY24DEC24000CE").
std::string trading_symbol(const Instrument& inst);

// Offers the driver class "Fyers".
void register_drivers(Registrar& r);

}  // namespace fyers

class Fyers : public BrokerDriver {
 public:
  Fyers();

  std::string _app_id(const Account& acct) const;
  // "Authorization" (app id, ":", token) and "Content-Type"; refuses
  // without a session or an app id.
  Headers _headers(const Account& acct) const;
  // The NeedInput that sends the user to Fyers' page, with a fresh random
  // state that the login flow registers for the callback.
  NeedInput _browser(const Account& acct, const Json& params, const std::string& why) const;

  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_QUOTES;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
