// The driver of Samco's Trade API: the API key and secret exchanged for the
// day's session token (sent in `x-session-token`), limit orders, order book,
// net positions and funds, and one CSV scrip master of derivatives. Samco
// has no order stream, postback or prices: its orders are followed by
// polling the book.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace samco {

// Every request appends its path to this.
inline constexpr std::string_view API = "https://tradeapi.samco.in";
inline constexpr std::string_view MASTER = "https://developers.stocknote.com/doc/ScripMaster.csv";
// Samco's documentation names the Trade API dashboard's login page.
inline constexpr std::string_view LOGIN_PAGE = "https://tradeapi.samco.in/app/login";
// The setting (under brokers.samco) that replaces the API address.
inline constexpr std::string_view API_SETTING = "api_url";

// The executor's exchange code to Samco's exchange word.
extern const std::map<std::string, std::string, std::less<>> EXCH;
// The instrument kinds the scrip master is read for.
extern const std::set<std::string, std::less<>> F_O_TYPES;

// HTTP 200 or 201 with the status word "success" (trimmed, any case).
bool _ok(const Response& resp);
// "statusMessage (errorCode)", else either, else the first 200 characters of
// the body, else "HTTP <status>".
std::string _err(const Response& resp);
// `path` under the account's API host.
std::string api(const Account& acct, std::string_view path);
// The reply says there is nothing to list (no orders, no positions), and
// nothing about the login.
bool _empty(const Response& resp);

// Offers the driver class "Samco".
void register_drivers(Registrar& r);

}  // namespace samco

class Samco : public BrokerDriver {
 public:
  Samco();

  // The session token and the JSON content types; refuses without a session.
  Headers _headers(const Account& acct) const;

  // ---- login, profile, funds
  std::optional<Request> complete_login(const Account& acct, const Json& params) const override;
  TextMap parse_login(const Account& acct, const std::optional<Response>& resp, const Json& params) const override;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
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

  // ---- order book and positions
  Request order_book(const Account& acct) const override;
  std::vector<OrderState> parse_order_book(const Response& resp) const override;
  Request positions(const Account& acct) const override;
  std::vector<Position> parse_positions(const Response& resp) const override;

  // ---- symbol master
  std::vector<std::string> master_urls() const override;
  std::vector<MasterRow> parse_master(const std::string& url, const std::string& content) const override;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
