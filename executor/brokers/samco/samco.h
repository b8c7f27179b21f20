// The driver of Samco's Trade API: the API key and secret exchanged for the
// day's session token (sent in `x-session-token`), limit orders, order book,
// net positions and funds, and one CSV scrip master of derivatives. Samco
// has no order stream, postback or prices: its orders are followed by
// polling the book.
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
  EXECUTOR_DRIVER_LOGIN_REPLY;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  EXECUTOR_DRIVER_FUNDS;

  // ---- orders
  static std::string _product(const Order& order);
  EXECUTOR_DRIVER_ORDERS;
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;
  EXECUTOR_DRIVER_ORDER_REPLIES;

  // ---- order book and positions
  EXECUTOR_DRIVER_BOOKS;

  // ---- symbol master
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
