// The driver of m.Stock's Type B trading API: a password login followed by a
// TOTP or by the SMS OTP the user types, limit orders of the "NORMAL"
// variety with every body value a text, order book, positions, funds, the
// order websocket opened with a login frame, and one symbol master in JSON
// or CSV. Its field names and master columns are Angel One's, read its own
// way. It builds requests and reads replies; the account layer sends them.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace mstock {

// The Type B API; every REST address of the driver is appended to it.
inline constexpr std::string_view API = "https://api.mstock.trade/openapi/typeb";
inline constexpr std::string_view STREAM = "wss://ws.mstock.trade";
// The settings (under brokers.mstock) that replace the API and the stream.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
inline constexpr std::string_view WEB_SITE = "trade.mstock.com";
// Seconds a login waits for the OTP the broker sent by SMS.
inline constexpr double PENDING_S = 600;

// The exchanges the driver serves, each its own code at the broker.
extern const std::map<std::string, std::string, std::less<>> EXCH;

// m.Stock's trading symbol of an instrument: the NSE rule, with "-EQ" after
// an NSE equity's symbol.
std::string trading_symbol(const Instrument& inst);

// Offers the driver class "MStock".
void register_drivers(Registrar& r);

}  // namespace mstock

class MStock : public BrokerDriver {
 public:
  // `wall` gives the time of day in seconds: the machine's clock unless a
  // test brings its own.
  explicit MStock(TimeSource wall = system_seconds);

  // The API key, trimmed; refuses without one.
  static std::string _key(const Account& acct);
  // The headers of a call made with the session; refuses without one.
  Headers _headers(const Account& acct) const;

  LoginMethod guess_method(const TextMap& creds) const override;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  TextMap parse_profile(const Response& resp) const override;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_ORDERS;
  // An acceptance without an order id is lost, not refused: the order may
  // be live, and the engine finds it in the book by its tag.
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;

  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

  Request _login_request(const Account& acct) const;
  Request _token_request(const Account& acct, const std::string& login_token, const std::string& otp,
                         bool totp) const;
  // The code to send at once: the typed one, else that of the saved secret;
  // "" when there is neither.
  std::string _totp_now(const Account& acct, const Json& params) const;
  TextMap _finish(const Account& acct, const Response& resp) const;

 private:
  TimeSource wall_;
  // Logins waiting for their OTP: account to (login token, time the login
  // began). Read and changed only between the login's awaits, on the event
  // loop, so it needs no lock.
  mutable std::map<std::string, std::pair<std::string, double>, std::less<>> _pending;
};

}  // namespace executor::brokers
