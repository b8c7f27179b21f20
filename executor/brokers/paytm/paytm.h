// The driver of Paytm Money's open API: browser login whose request token is
// exchanged for the day's access token (sent in `x-jwt-token`), limit orders
// of the "regular" kind, order book, positions, funds, live prices and the
// security master. There is no order stream: the broker calls the executor's
// postback address when an order changes. A change or cancel needs the
// order's serial number and group id, which only the order book tells, so
// both read the book first through the caller's `send`.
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

namespace paytm {

inline constexpr std::string_view LOGIN_PAGE = "https://login.paytmmoney.com/merchant-login";
// The REST API; every path of the driver is appended to it.
inline constexpr std::string_view API = "https://developer.paytmmoney.com";
// The settings (under brokers.paytm) that replace the API and the login page.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view LOGIN_PAGE_SETTING = "login_page";
inline constexpr std::string_view DEVELOPER_SITE = "developer.paytmmoney.com";

extern const std::string PLACE, MODIFY, CANCEL, ORDER_BOOK, POSITIONS, QUOTE, MASTER_URL;

// The executor's exchange code to Paytm Money's (exchange, segment), and back
// by the exact pair.
using ExchSeg = std::pair<std::string, std::string>;
extern const std::map<std::string, ExchSeg, std::less<>> EXCH_SEG;
extern const std::map<ExchSeg, std::string> EXCH_OF;

// The broker's reason for a failed reply: its `message`, else its `error`,
// else the first 200 characters of the body, else "HTTP <status>".
std::string _err(const Response& resp);
// The reply's rows: `data` of a map body, or the body when it is a list; a
// view that lives as long as the reply.
const Json& _rows(const Response& resp);
// "YYYY-MM-DD" of an expiry written in one of the master's seven layouts;
// "" for anything else.
std::string _iso_date(std::string_view s);

// Offers the driver class "Paytm".
void register_drivers(Registrar& r);

}  // namespace paytm

class Paytm : public BrokerDriver {
 public:
  Paytm();

  // The session's access token; refuses without one.
  std::string _token(const Account& acct) const;
  // Content-Type and the token, or the token alone.
  Headers _headers(const Account& acct) const;
  Headers _jwt(const Account& acct) const;

  // ---- login, profile, funds
  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_FUNDS;

  // ---- orders
  static paytm::ExchSeg _exch_seg(const Instrument& inst);
  static std::string _security_id(const MasterRow& sym);
  std::string _product(const Order& order) const;
  EXECUTOR_DRIVER_ORDERS;
  Request modify_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                         const MasterRow& sym, std::int64_t qty, const Decimal& price, const Json& serial_no,
                         const Json& group_id) const;
  Request cancel_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                         const MasterRow& sym, const Json& serial_no, const Json& group_id) const;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  // The order's row of today's book; the first row with its number decides.
  awaitable<Json> _book_row(Account acct, std::string broker_order_id, Send send) const;
  // The same search over a book reply already read.
  Json _find_row(const Response& book, const std::string& broker_order_id) const;
  awaitable<OrderAck> fetch_modify(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                   std::int64_t qty, Decimal price, Send send) const override;
  awaitable<OrderAck> fetch_cancel(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                   Send send) const override;

  // ---- order book, positions, prices
  EXECUTOR_DRIVER_BOOKS;
  static std::string _pref(const MasterRow& s);
  EXECUTOR_DRIVER_QUOTES;

  // ---- symbol master
  EXECUTOR_DRIVER_MASTER;
};

}  // namespace executor::brokers
