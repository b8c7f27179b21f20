// The one driver behind every broker that runs the XTS Interactive API: a
// login with the account's own app key and secret, orders by exchange
// instrument id, the day's order book, positions, funds and a socket.io
// order stream. The brokers differ only in their host and set-up texts
// (xts_brokers/, jainam/); this driver is never offered as a broker itself.
// It builds requests and reads replies; the account layer sends them.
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

namespace xts_common {

// The executor's exchange to the XTS exchange segment, and back.
extern const std::map<std::string, std::string, std::less<>> SEGMENT;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;

// Stream events that announce a change of the order book (compared in
// lower case), and the words that mark a logout or error as a refused login.
inline constexpr std::array<std::string_view, 4> STREAM_ORDER_EVENTS = {"order", "position", "tradeconversion",
                                                                        "trade"};
inline constexpr std::array<std::string_view, 4> STREAM_AUTH_WORDS = {"token", "session", "unauthori",
                                                                      "not authori"};

// The session key that marks a dealer login (the login reply's
// "isInvestorClient" false): only a dealer's orders name the client.
inline constexpr std::string_view DEALER_KEY = "xts_dealer";
// The setting (under brokers.<broker>) that replaces the built-in address.
inline constexpr std::string_view API_SETTING = "api_url";

// The broker's reason for a failed reply: "description (code)" (else
// `message`), either alone, the first 200 characters of the body, or
// "HTTP <status>".
std::string _err(const Response& resp);
// HTTP 200 whose `type` reads "success" (trimmed, any case).
bool _ok(const Response& resp);
// The reply's `result` when the reply passes `_ok`, else null; a view that
// lives as long as the reply.
const Json& _result(const Response& resp);

// Offers no driver class: the brokers are the subclasses of other folders.
void register_drivers(Registrar& r);

}  // namespace xts_common

class XtsDriver : public BrokerDriver {
 public:
  XtsDriver();

  // The broker's XTS address (scheme, host, optional port): the account's
  // `xts_host` when given, else the built-in one; "" when neither is.
  std::string api_base;

  // ---- addresses, headers, login and profile
  std::string _base(const Account* acct) const;
  // The API root ("<address>/interactive") followed by `path`.
  std::string _url(std::string_view path, const Account* acct) const;
  Headers _headers(const Account& acct) const;
  std::string _client_id(const Account& acct) const;
  static bool _dealer(const Account& acct);
  // "clientID=<id>" after `sep` for a dealer's login, "" for an investor's.
  std::string _dealer_query(const Account& acct, char sep) const;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;

  // ---- orders, the order book and positions
  std::string _segment(const Instrument& inst) const;
  std::int64_t _instrument_id(const MasterRow& sym) const;
  std::string _product(const Order& order) const;
  EXECUTOR_DRIVER_ORDERS;
  // An acceptance that names no order may be live: lost, to be found by its
  // tag, never refused (which would have it sent again).
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;
  EXECUTOR_DRIVER_BOOKS;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

  // ---- funds, order stream
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_STREAM;

 protected:
  // The rows of a read's `result` (the order book, or positions' list):
  // a list; an empty one for a missing, null or empty value; any other
  // shape refuses with "<label>: could not read <what>: its result is no list".
  const Json& _rows(const Json& result, std::string_view what) const;
};

}  // namespace executor::brokers
