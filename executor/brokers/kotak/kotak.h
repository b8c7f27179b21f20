// The driver of Kotak Securities' Kotak Neo trade API: a TOTP step and an
// MPIN step of login, whose reply names the account's own API server; order
// calls as form posts of one "jData" field; order book, positions, funds and
// quotes on that server; the two dated F&O scrip masters of a day; and the
// order-update websocket. It builds requests and reads replies; the account
// layer sends them.
#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace kotak {

// The login API and the identifier Kotak's API wants in the "neo-fin-key"
// header are the same for every app, so they are settings (the settings
// document's "brokers" section, "kotak" map, which the account layer hands
// over with the credentials); unset, they are the values Kotak publishes.
inline constexpr std::string_view LOGIN_SETTING = "login";
inline constexpr std::string_view FIN_KEY_SETTING = "fin_key";
inline constexpr std::string_view LOGIN = "https://mis.kotaksecurities.com/login/1.0";
inline constexpr std::string_view FIN_KEY = "neotradeapi";
inline constexpr std::string_view VIEW_TOKEN_PATH = "/tradeApiLogin";
inline constexpr std::string_view SESSION_TOKEN_PATH = "/tradeApiValidate";
// The login, the scrip masters and every account server are hosts of this
// domain; a login reply that names a server elsewhere is refused.
inline constexpr std::string_view DOMAIN = "kotaksecurities.com";
// The daily scrip masters; {day} is a YYYY-MM-DD date, {seg} a segment word.
inline constexpr std::string_view MASTER =
    "https://lapi.kotaksecurities.com/wso2-scripmaster/v1/prod/{day}/transformed/{seg}.csv";

// Paths under the session's account server.
inline constexpr std::string_view PLACE_PATH = "/quick/order/rule/ms/place";
inline constexpr std::string_view MODIFY_PATH = "/quick/order/vr/modify";
inline constexpr std::string_view CANCEL_PATH = "/quick/order/cancel";
inline constexpr std::string_view ORDERS_PATH = "/quick/user/orders";
inline constexpr std::string_view LIMITS_PATH = "/quick/user/limits";
inline constexpr std::string_view POSITIONS_PATH = "/quick/user/positions";
inline constexpr std::string_view QUOTES_PATH = "/script-details/1.0/quotes/neosymbol/{symbols}/all";
inline constexpr std::string_view STREAM_PATH = "/realtime";

// Seconds from the Unix epoch to NSE's epoch, 1979-12-31 23:30 India time.
inline constexpr std::int64_t NSE_EPOCH_OFFSET = 315511200;

// The executor's exchange code to Kotak's segment word, and back (exact).
extern const std::map<std::string, std::string, std::less<>> SEG;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;

// The reason of a failed reply: the first message of an "error" list, else
// "message", "emsg", "errMsg", the reply's text (200 characters), "HTTP <n>".
std::string _err(const Response& resp);
// The reply's "data" object, read from JSON text when it comes as text.
Json _data(const Response& resp);
// The claims of a JWT, unchecked; an empty map for anything else.
Json _claims(std::string_view token);
// A mobile number as the TOTP step sends it after "+91".
std::string _mobile(std::string_view m);
// Kotak's trading symbol of an instrument: NSE equities end in "-EQ";
// derivatives follow the NSE rule. A derivative without an ISO expiry fails
// with std::invalid_argument.
std::string trading_symbol(const Instrument& inst);
// Whether a stored or replied account server may carry the session.
bool _kotak_base(std::string_view base);
// The login API an account's login calls go to (without a trailing "/"),
// and the "neo-fin-key" value its calls carry: the setting, else `LOGIN`
// and `FIN_KEY`.
std::string _login(const Account& acct);
std::string _fin_key(const Account& acct);

// Offers the driver class "Kotak".
void register_drivers(Registrar& r);

}  // namespace kotak

class Kotak : public BrokerDriver {
 public:
  // `now` dates the masters and times the TOTP code.
  explicit Kotak(TimeSource now = system_seconds);

  struct Session {
    std::string token, sid, base;
  };

  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  Request view_token_request(const Account& acct, const Json& params) const;
  std::string _totp(const Account& acct, const Json& params) const;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  TextMap parse_profile(const Response& resp) const override;
  // The stored session token, session id and account server; refuses a
  // missing session and a server that is not Kotak's.
  static Session _session(const Account& acct);

  // A trade-API call to the account server: the five headers, and "jData"
  // holding `jdata` as stored JSON text when given.
  static Request _trade(const Account& acct, std::string_view method, std::string_view path,
                        const std::optional<Json>& jdata = std::nullopt);
  // An order call: a trade-API post that also names the app by its access
  // token in "Authorization", and its order source in "os".
  static Request _order_call(const Account& acct, std::string_view path, Json jdata);
  static std::string _seg(const Order& order);
  std::string _product(const Order& order) const;
  EXECUTOR_DRIVER_ORDERS;
  OrderAck _ack(const Response& resp, bool need_id) const;
  EXECUTOR_DRIVER_ORDER_REPLIES;

  // The rows of a read reply's "data"; an empty list only for a success or
  // Kotak's "no data" refusal, anything else raises. Rows sent as JSON text
  // are parsed into `parsed`, which the rows returned then are.
  static const Json& _rows(const Response& resp, std::string_view what, Json& parsed);
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_QUOTES;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  // The expiry of a master row, YYYY-MM-DD, read on the epoch whose date
  // rebuilds the row's trading symbol; "" when none can be read.
  static std::string _expiry(std::string_view exch, std::string_view name, std::string_view t, std::string_view strike,
                             std::string_view tsym, std::string_view raw);
  // The master's row, else one built by Kotak's naming rule; refuses what
  // Kotak cannot trade.
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

 private:
  TimeSource now_;
};

}  // namespace executor::brokers
