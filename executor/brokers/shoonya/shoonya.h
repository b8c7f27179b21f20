// The driver of Shoonya's (Finvasia's) Noren API: a browser login whose
// authorisation code is exchanged with a SHA-256 checksum; every later call a
// form of compact JSON in "jData" with the OAuth access token as Bearer (and
// the session token in "jKey" when the login gave one); limit
// orders by trading symbol with the tag in "remarks"; the order book,
// positions and limits; the zipped NFO and BFO symbol masters, with NFO
// symbols built by the broker's rule when the master lacks them; and the
// Noren order websocket. The broker keeps one session per user.
#pragma once
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace shoonya {

inline constexpr std::string_view HOST = "https://api.shoonya.com";
inline constexpr std::string_view WS = "wss://api.shoonya.com/NorenWSAPI/";
// The settings (under brokers.shoonya) that replace the host and the stream.
inline constexpr std::string_view HOST_SETTING = "api_url";
inline constexpr std::string_view WS_SETTING = "stream_url";

extern const std::string API, AUTHORIZE;
// The symbol master of each exchange.
extern const std::map<std::string, std::string, std::less<>> MASTER;
// The executor's exchange to the code sent in "exch".
extern const std::map<std::string, std::string, std::less<>> EXCH;
// Month 1..12 to the one-character month of a weekly expiry.
extern const std::array<char, 12> WEEKLY_MONTH;

// The reply's success: HTTP 200 and "stat" (any case, trimmed) "ok".
bool _ok(const Response& resp);
// The broker's reason: "emsg", else "message", else the first 200
// characters of the reply, else "HTTP <status>".
std::string _err(const Response& resp);
// The broker's answer to an empty list: an "emsg" holding "no data".
bool _no_data(const Response& resp);
// The underlying of a BSE derivative's trading symbol: the symbol without
// its monthly or weekly ending; "" when none fits.
std::string _underlying(std::string_view tsym, std::chrono::year_month_day expiry, std::string_view type,
                        std::string_view strike);

// Offers the driver class "Shoonya".
void register_drivers(Registrar& r);

}  // namespace shoonya

class Shoonya : public BrokerDriver {
 public:
  Shoonya();

  // ---- session and calls
  std::string _uid(const Account& acct) const;
  // The Bearer token of every call: the login's access token.
  std::string _tok(const Account& acct) const;
  // The session token sent as "jKey": the login reply's "susertoken", empty
  // when the reply gave none.
  std::string _jkey(const Account& acct) const;
  // The account id: the session's "actid", else the user id.
  std::string _actid(const Account& acct) const;
  Request _call(const Account& acct, std::string_view endpoint, Json data) const;

  // ---- login and profile
  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;

  // ---- orders
  std::string _prd(const Order& order) const;
  EXECUTOR_DRIVER_ORDERS;
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;

  // ---- book, positions, funds, stream
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_STREAM;

  // ---- symbol masters
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
  static std::string _tsym(const MasterRow& sym);
};

}  // namespace executor::brokers
