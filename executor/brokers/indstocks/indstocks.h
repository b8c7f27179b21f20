// The driver of the INDstocks trading API: a login by TOTP (Client ID, MPIN
// and a code) or with a pasted access token, limit orders and the order
// book, funds, derivative positions and market-depth quotes, the two CSV
// instrument masters and the order-update websocket. It builds requests and
// reads replies; the account layer sends them.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace indstocks {

// The trading API; every path of the driver is appended to it.
inline constexpr std::string_view API = "https://api.indstocks.com";
// The token service of the TOTP login, on a host of its own.
inline constexpr std::string_view TOKEN_URL = "https://auth.indstocks.com/generate/token";
// The order-update websocket.
inline constexpr std::string_view STREAM = "wss://ws-order-updates.indstocks.com/api/v1/ws/trades";
// The settings (under brokers.indstocks) that replace the three addresses above.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view TOKEN_URL_SETTING = "token_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
// The two products whose positions make up the account's.
inline constexpr std::array<std::string_view, 2> POSITION_PRODUCTS = {"margin", "intraday"};
// The web page where a user sets up TOTP and makes access tokens.
inline constexpr std::string_view ACCESS_TOKEN_PAGE = "https://www.indstocks.com/app/api-trading/access-tokens";

// Exchange code to the order body's "exchange" and "segment".
extern const std::map<std::string, std::string, std::less<>> EXCHANGE;
extern const std::map<std::string, std::string, std::less<>> SEGMENT;
// Exchange code to the prefix of a quote's scrip code.
extern const std::map<std::string, std::string, std::less<>> QUOTE_PREFIX;
// The derivatives master, then the equities master.
extern const std::array<std::string, 2> MASTER_URLS;
// Underlyings whose derivatives trade on BSE (exchange BFO).
inline constexpr std::array<std::string_view, 4> BFO_SYMBOLS = {"SENSEX", "SENSEX50", "FOCIT", "BANKEX"};

// The broker's reason for a failed reply: "message", else "error", else the
// reply's first 200 characters, else "HTTP <status>".
std::string _err(const Response& resp);
// HTTP 200 or 201 and a body whose "status" is "success" (any case, blanks
// around it allowed).
bool _ok(const Response& resp);
// A price as the broker sends it: absent for nothing, "", "NA" and anything
// that is no finite number; "," dropped, no rounding.
std::optional<Decimal> _price(const Json* v);
// The date of an expiry cell as YYYY-MM-DD, or "" when no layout reads it.
std::string _iso_date(std::string_view s);
// A tick-size cell in rupees (1 or more is paise), or absent.
std::optional<Decimal> _tick(std::string_view cell);

// Offers the driver class "IndStocks".
void register_drivers(Registrar& r);

}  // namespace indstocks

class IndStocks : public BrokerDriver {
 public:
  IndStocks();

  // ---- headers: the token is the whole Authorization value, no scheme word
  static Headers _tok_headers(const std::string& token);
  // Refuses without an access token in the session.
  Headers _headers(const Account& acct) const;
  Headers _json_headers(const Account& acct) const;

  // ---- login
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  Request totp_login(const Account& acct, const Json& params) const;
  static std::string parse_totp_login(const Response& resp);
  EXECUTOR_DRIVER_PROFILE;

  // ---- orders
  // The segment word of an instrument's exchange; refuses other exchanges.
  std::string _segment(const Instrument& inst) const;
  // The master row's broker token, else its exchange token; refuses without.
  std::string _security_id(const MasterRow& sym) const;
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;

  // ---- order book, funds, positions, quotes
  // Positions are kept apart by product: `positions` reads the margin
  // (carried) ones, `positions_of` either product word, and
  // `fetch_positions` reads margin and intraday and returns both lists.
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;
  Request positions_of(const Account& acct, std::string_view product) const;
  awaitable<std::vector<Position>> fetch_positions(Account acct, Send send) const override;
  // "NFO_35001": the quote prefix of the row's exchange, "_", its token.
  static std::string _scrip_code(const MasterRow& row);
  EXECUTOR_DRIVER_QUOTES;

  // ---- symbol masters
  EXECUTOR_DRIVER_MASTER;

  // ---- order updates
  EXECUTOR_DRIVER_STREAM;
};

}  // namespace executor::brokers
