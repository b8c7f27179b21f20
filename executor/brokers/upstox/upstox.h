// The driver of Upstox's API: two logins (Upstox's own authorisation page,
// or a login the user approves in the Upstox app, whose token Upstox posts
// to the executor's notifier address), limit orders on the broker's separate
// order host, the order book, positions, funds and quotes on its API host,
// the portfolio websocket for order news, and the day's gzipped JSON
// instrument files for the symbol master.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace upstox {

// The API host; every API path of the driver is appended to it.
inline constexpr std::string_view API = "https://api.upstox.com/v2";
// Placing, changing and cancelling go to the order host, on version 3 of
// the API (version 2's order calls are deprecated).
inline constexpr std::string_view HFT = "https://api-hft.upstox.com/v3";
// The approve-in-app login's request; "{key}" is the app's API key.
inline constexpr std::string_view TOKEN_REQUEST = "https://api.upstox.com/v3/login/auth/token/request/{key}";
inline constexpr std::string_view STREAM =
    "wss://api.upstox.com/v2/feed/portfolio-stream-feed?update_types=order%2Cposition%2Cholding";
inline constexpr std::string_view FILE_HOST = "https://assets.upstox.com";
// The settings (under brokers.upstox) that replace the API, order host and stream.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view HFT_SETTING = "order_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
inline constexpr std::string_view DEVELOPER_APPS = "account.upstox.com/developer/apps";

// The instrument files, NSE's first.
extern const std::vector<std::string> MASTER_URLS;

// Exchange code to Upstox segment code, and a file row's segment to the
// exchange code of the derivatives kept in the master.
extern const std::map<std::string, std::string, std::less<>> SEGMENT;
extern const std::map<std::string, std::string, std::less<>> FO_EXCH;

// The broker's reason for a failed reply: the first of its `errors`, with
// its code; else its `message`, the first 200 characters of the text, or
// "HTTP <status>".
std::string _err(const Response& resp);
// `path` under the account's API host.
std::string api(const Account& acct, std::string_view path);
// HTTP 200 and a `status` of exactly "success".
bool _ok(const Response& resp);
// The exchange token in an instrument key: the part after its last "|"
// (the whole text when it has none); absent when that part is empty.
std::optional<std::string> _token(const Json* instrument_key);
std::optional<std::string> _token(std::string_view instrument_key);
// A price as a JSON number: a whole price as an integer, else the nearest
// double.
Json _num(const Decimal& d);
// The broker's order status word to the book's; any other word is pending.
BrokerStatus _status(const Json* word);
// The expiry of an instrument-file row, "YYYY-MM-DD": the date its trading
// symbol ends with, else its `expiry` milliseconds read in India time.
std::optional<std::string> _expiry(std::string_view trading_symbol, const std::string* expiry_ms, bool expiry_quoted);
// The India-time instant of epoch milliseconds, "YYYY-MM-DDTHH:MM:SS+05:30".
std::string _ist_seconds(std::int64_t ms);
// The address note of a pending login: where Upstox sends the token, its
// secret last part hidden; "" for no address.
std::string _address_note(const std::string& notifier_url);

// Offers the driver class "Upstox".
void register_drivers(Registrar& r);

}  // namespace upstox

class Upstox : public BrokerDriver {
 public:
  Upstox();

  // Accept and the bearer token, with the JSON Content-Type when asked for;
  // refuses without a session.
  Headers _headers(const Account& acct, bool json_body = false) const;
  // The row's instrument key; refuses a row without one.
  static std::string _instrument_key(const MasterRow& sym);

  // ---- logins and profile
  LoginMethod guess_method(const TextMap& creds) const override;
  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;
  Request token_request(const Account& acct) const;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  awaitable<TextMap> notified(Account acct, Json payload, Send send) const override;

  // ---- orders
  EXECUTOR_DRIVER_ORDERS;
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;

  // ---- order book, positions, funds, quotes, stream
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_QUOTES;
  EXECUTOR_DRIVER_STREAM;

  // ---- symbol master
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
