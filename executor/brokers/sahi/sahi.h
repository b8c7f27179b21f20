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
  std::optional<Request> profile(const Account& acct) const override;
  TextMap parse_profile(const Response& resp) const override;
  Request margin(const Account& acct) const override;
  Funds parse_margin(const Response& resp) const override;

  // ---- orders
  static std::string _product(const Order& order);
  Request place(const Account& acct, const Order& order, const MasterRow& sym) const override;
  OrderAck parse_place(const Response& resp) const override;
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;
  Request modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow& sym,
                 std::int64_t qty, const Decimal& price) const override;
  OrderAck parse_modify(const Response& resp) const override;
  Request cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                 const MasterRow& sym) const override;
  OrderAck parse_cancel(const Response& resp) const override;

  // ---- order book, positions, order stream
  static OrderState _state(const Json& o);
  Request order_book(const Account& acct) const override;
  std::vector<OrderState> parse_order_book(const Response& resp) const override;
  Request positions(const Account& acct) const override;
  std::vector<Position> parse_positions(const Response& resp) const override;
  std::optional<StreamSpec> stream_spec(const Account& acct) const override;
  std::string stream_event(const StreamMessage& message,
                           const std::optional<std::string>& event = std::nullopt) const override;

  // ---- symbol master
  std::vector<std::string> master_urls() const override;
  std::vector<MasterRow> parse_master(const std::string& url, const std::string& content) const override;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
