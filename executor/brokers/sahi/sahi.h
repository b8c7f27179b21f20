// The driver of Sahi's trading API: an API key (id and secret) exchanged for
// a bearer token, with the current TOTP code for a key of the TOTP kind or
// none for a Regular key that the user approves in the broker's dashboard
// each day; limit orders with prices in whole paise, order book, positions
// and funds read back into rupees; an order-update websocket that carries
// the same bearer token; and one CSV instrument file of derivatives.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace sahi {

// The key service that mints the day's token (a host of its own).
inline constexpr std::string_view MINT = "https://apis.sahi.com/api/v1/apikeys/token";
// Every account and order call appends its path to this.
inline constexpr std::string_view API = "https://direct.sahi.com/v1";
inline constexpr std::string_view WS = "wss://direct.sahi.com/v1/stream/orders";
// The settings (under brokers.sahi) that replace the three addresses above.
inline constexpr std::string_view MINT_SETTING = "mint_url";
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view WS_SETTING = "stream_url";
inline constexpr std::string_view MASTER = "https://assets.sahi.com/external/instruments.csv";

// Paise per rupee.
extern const Decimal PAISE;

// The executor's exchange code to Sahi's "exchange_segment".
extern const std::map<std::string, std::string, std::less<>> SEG;

// An amount in paise (number or text) as rupees, divided exactly; absent
// when it is no number.
std::optional<Decimal> _rupees(const Json* v);
std::optional<Decimal> _rupees(std::string_view v);
// Rupees as whole paise, exact halves to the even paisa.
std::int64_t _paise(const Decimal& p);
// The broker's reason: "message (code)", else either, else the first 200
// characters of the body, else "HTTP <status>".
std::string _err(const Response& resp);
// `path` under the account's API host.
std::string api(const Account& acct, std::string_view path);

// Offers the driver class "Sahi".
void register_drivers(Registrar& r);

}  // namespace sahi

class Sahi : public BrokerDriver {
 public:
  Sahi();

  // The bearer token and the JSON content type; refuses without a session.
  Headers _headers(const Account& acct) const;

  // ---- login, profile, funds
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  // The token request of one login attempt, before anything is sent.
  Request _mint(const Account& acct, const Json& params) const;
  // The session from the token reply, or the login's refusal.
  static TextMap _session(const Response& resp);
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_FUNDS;

  // ---- orders
  static std::string _product(const Order& order);
  EXECUTOR_DRIVER_ORDERS;
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;
  EXECUTOR_DRIVER_ORDER_REPLIES;

  // ---- order book, positions, order stream
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_STREAM;

  // ---- symbol master
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
