// The driver of 5paisa's vendor API: head-and-body JSON calls, the TOTP
// login and the login on 5paisa's own page (both end in GetAccessToken),
// limit orders whose modify and cancel name the exchange order id, order
// book, net positions, funds, market depth, the order-confirmation
// websocket on the server the access token names, and the four CSV scrip
// masters. It builds requests and reads replies; the account layer sends
// them.
#pragma once
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace fivepaisa {

// The vendor API: logins and funds are built on API, order-side calls on
// ORDERS, the same address.
inline constexpr std::string_view API = "https://openapi.5paisa.com/VendorsAPI/Service1.svc";
inline constexpr std::string_view ORDERS = API;
inline constexpr std::string_view LOGIN_PAGE = "https://dev-openapi.5paisa.com/WebVendorLogin/VLogin/Index";
// The settings (under brokers.fivepaisa) that replace the API and login page.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view LOGIN_PAGE_SETTING = "login_page";
inline constexpr std::string_view DEVELOPER_PORTAL = "xstream.5paisa.com";
// The application id that the broker's own client sends in "5Paisa-API-Uid"
// on every call of a logged-in account, the reads as well as the orders: one
// value for every app, not the user's key. A setting (brokers.fivepaisa.api_uid)
// replaces it should the broker change it.
inline constexpr std::string_view API_UID = "ka7SFqAU6SC";
inline constexpr std::string_view API_UID_SETTING = "api_uid";
inline constexpr std::string_view MASTER_SEGMENTS[] = {"nse_fo", "bse_fo", "nse_eq", "bse_eq"};

// The order-feed websockets by the letter of the token's "RedirectServer"
// claim, and the one for any other letter (or none), as 5paisa's own
// client has them.
extern const std::map<std::string, std::string, std::less<>> STREAM_SERVERS;
inline constexpr std::string_view STREAM_OTHER = "wss://openfeed.5paisa.com/Feeds/api/chat";

// 5paisa's (Exchange, ExchangeType) of each exchange, and back.
using ExchPair = std::pair<std::string, std::string>;
extern const std::map<std::string, ExchPair, std::less<>> EXCH;
extern const std::map<ExchPair, std::string> EXCH_OF;

// The best error text of a reply: the body's "Message", the head's status
// description, a top-level "message", the start of the text, "HTTP <status>";
// "no reply" without one.
std::string _err(const Response* resp);
// The reply's "body" map, or an empty map.
const Json& _body(const Response* resp);
// The claims of an access token (a JWT), or an empty map.
Json _jwt_claims(std::string_view token);
// The ISO date of a master's expiry cell ("/Date(ms+zone)/" read in India
// time, ISO, or one of the day-month-year forms), or "".
std::string _expiry(std::string_view v);

// Offers the driver class "FivePaisa".
void register_drivers(Registrar& r);

}  // namespace fivepaisa

class FivePaisa : public BrokerDriver {
 public:
  FivePaisa();

  // ---- framing
  std::string _key(const Account& acct) const;
  static std::string _client_code(const Account& acct);
  static std::string _session(const Account& acct);
  std::string _order_code(const Account& acct) const;
  Headers _session_headers(const Account& acct) const;
  Json _head(const Account& acct) const;

  // ---- login and profile
  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  // The code to send: typed, or made from the saved secret at `now` (the
  // machine's clock by default).
  std::string _totp(const Account& acct, const Json& params, std::optional<std::time_t> now = std::nullopt) const;
  Request totp_login(const Account& acct, const std::string& totp) const;
  std::string parse_totp_login(const Response& resp) const;
  Request access_token_request(const Account& acct, const std::string& request_token) const;
  TextMap parse_access_token(const Account& acct, const Response& resp) const;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  TextMap parse_profile(const Response& resp) const override;

  // ---- orders and quotes
  static std::string _scrip(const MasterRow& sym);
  std::string _exch_id(const std::string& broker_order_id) const;
  EXECUTOR_DRIVER_ORDERS;
  // An acceptance without an order id cannot be tracked: it comes back lost.
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;
  EXECUTOR_DRIVER_QUOTES;

  // ---- book, positions, funds
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;

  // ---- stream and masters
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

  // Broker order id to exchange order id, for modify and cancel: one map for
  // every 5paisa account of the process, written by the order and book
  // parsers on the one event loop (so no lock), kept in memory only.
  mutable std::unordered_map<std::string, std::string> _exch_ids;

 private:
  void remember(const std::string& broker_order_id, const std::string& exch_order_id) const;
  // The body of a book or positions reply that 5paisa says it served.
  const Json& served(const Response& resp, const std::string& what) const;
};

}  // namespace executor::brokers
