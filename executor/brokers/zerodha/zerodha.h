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
  std::optional<Request> complete_login(const Account& acct, const Json& params) const override;
  TextMap parse_login(const Account& acct, const std::optional<Response>& resp, const Json& params) const override;
  std::optional<Request> profile(const Account& acct) const override;
  TextMap parse_profile(const Response& resp) const override;

  Request place(const Account& acct, const Order& order, const MasterRow& sym) const override;
  OrderAck parse_place(const Response& resp) const override;
  Request modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow& sym,
                 std::int64_t qty, const Decimal& price) const override;
  Request cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                 const MasterRow& sym) const override;

  Request order_book(const Account& acct) const override;
  std::vector<OrderState> parse_order_book(const Response& resp) const override;
  Request positions(const Account& acct) const override;
  std::vector<Position> parse_positions(const Response& resp) const override;
  Request margin(const Account& acct) const override;
  Funds parse_margin(const Response& resp) const override;
  std::optional<Request> quote(const Account& acct, const std::vector<MasterRow>& rows) const override;
  std::map<std::string, Quote> parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const override;

  std::string postback_check(const Account& acct, const Json& payload) const override;
  std::optional<StreamSpec> stream_spec(const Account& acct) const override;
  std::string stream_event(const StreamMessage& message,
                           const std::optional<std::string>& event = std::nullopt) const override;

  std::vector<std::string> master_urls() const override;
  std::vector<MasterRow> parse_master(const std::string& url, const std::string& content) const override;
  // The master's row, else one built by the NSE naming rule: never refuses.
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
