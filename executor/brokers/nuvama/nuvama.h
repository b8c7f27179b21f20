// The driver of Nuvama's API Connect: a login on the broker's page completed
// by a source-token call and a login-data call, limit orders of futures and
// options on NFO and BFO, order book, net positions and funds, trading
// symbols built by the NSE rule (the broker has no master) and no order
// stream: orders are followed by polling the book. It builds requests and
// reads replies; the account layer sends them.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace nuvama {

// The broker's three hosts: the web portal with the login page, the login
// calls and the trading calls.
inline constexpr std::string_view PORTAL = "https://www.nuvamawealth.com";
inline constexpr std::string_view LOGIN_HOST = "https://nc.nuvamawealth.com";
inline constexpr std::string_view TRADE_HOST = "https://nc.nuvamawealth.com";
// Nuvama's documented samples use np.nuvamawealth.com while these use nc.:
// each host is a setting (under brokers.nuvama) a trader can correct
// without a new build.
inline constexpr std::string_view PORTAL_SETTING = "portal_url";
inline constexpr std::string_view LOGIN_HOST_SETTING = "login_url";
inline constexpr std::string_view TRADE_HOST_SETTING = "trade_url";
// The application id key the first login call presents: the same for every
// app, so a setting (the settings document's "brokers" section, "nuvama"
// map), which the account layer hands over with the credentials.
inline constexpr std::string_view APP_ID_KEY_SETTING = "sdk_app_id_key";

// The session's map of the account's product codes, as the login reply's
// "lgnData.prds" lists them: {product name: {exchange: the broker's code}}.
inline constexpr std::string_view PRODUCT_CODES = "product_codes";

// The exchanges orders may name, each its own code at the broker.
extern const std::map<std::string, std::string, std::less<>> EXCH;

// Offers the driver class "Nuvama".
void register_drivers(Registrar& r);

}  // namespace nuvama

class Nuvama : public BrokerDriver {
 public:
  Nuvama();

  // The API key, trimmed; refuses without one.
  static std::string _key(const Account& acct);
  // The headers of a call made with the session; refuses without one.
  Headers _headers(const Account& acct) const;

  // The product codes of a login-data reply's "lgnData": for each exchange of
  // "prds", each listed "prdVal" under the name the broker's SDK gives it
  // ("M" and "NRML" are NRML, "I" and "MIS" MIS, ...); empty without a list.
  static Json _product_codes(const Json& lgn_data);
  // The order's product ("MIS", else "NRML") as the account's code on `exc`:
  // the name itself for a session without the list; refused when the list
  // has no such product there.
  static std::string _prd_code(const Account& acct, const Order& order, const std::string& exc);

  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  TextMap parse_profile(const Response& resp) const override;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  // An acceptance without an order id is lost, not refused: the order may
  // be live, and the engine finds it in the book by its tag.
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;

  EXECUTOR_DRIVER_BOOKS;

  // Always none: the broker has no order stream.
  std::optional<StreamSpec> stream_spec(const Account& acct) const override;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

 private:
  // The login after its first reply: the login-data call and the session.
  awaitable<TextMap> finish_login(const Account& acct, const Response& first, const std::string& sdk_key,
                                  const std::string& request_id, const Send& send) const;
  TextMap session_of(const Response& second, const std::string& source_token, const std::string& app_key) const;
};

}  // namespace executor::brokers
