// The driver of Sharekhan's trading API: a browser login whose request token
// is opened and sealed again (its two parts swapped) under the app's secret
// key before it is exchanged for the access token; F&O limit orders by scrip
// code, intraday ones as "BIGTRADE" and the rest as "INVESTMENT" (carried
// forward), without a tag; the order book, positions and the limit
// statement; an order websocket. Sharekhan has no symbol master: an
// instrument's row is made from its exchange token.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace sharekhan {

inline constexpr std::string_view API = "https://api.sharekhan.com/skapi";
inline constexpr std::string_view STREAM_ORIGIN = "wss://stream.sharekhan.com";
// The settings (under brokers.sharekhan) that replace the API and the stream origin.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";

extern const std::string LOGIN_PAGE, ACCESS_TOKEN, FUNDS, ORDERS, ORDER_BOOK, POSITIONS, STREAM;

// The fixed 16-byte nonce of the broker's request-token scheme (all zero
// bytes), the same for opening and for sealing.
extern const std::string NONCE;

// The executor's exchange to the broker's code, and back.
extern const std::map<std::string, std::string, std::less<>> EXCH;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;
// Underlyings traded as index derivatives.
extern const std::set<std::string, std::less<>> INDICES;

// The AES-256-GCM key: the secret key's UTF-8 bytes, which must be 32.
std::string _aes(std::string_view secret_key);
// The request token of the redirect (A|B sealed) sealed again as B|A, in
// standard base64.
std::string session_request_token(std::string_view request_token, std::string_view secret_key);

// The reason of a failed reply: "message", else "error", else the first 200
// characters of the reply, else "HTTP <status>".
std::string _err(const Response& resp);
// The rows of a book reply ("data"): a list of maps, none for "no_records"
// or no data; anything else refuses the reply.
const Json& _rows(const Response& resp);
BrokerStatus _status(const Json* word);

// Offers the driver class "Sharekhan".
void register_drivers(Registrar& r);

}  // namespace sharekhan

class Sharekhan : public BrokerDriver {
 public:
  Sharekhan();

  // ---- session
  Headers _headers(const Account& acct) const;
  Headers _order_headers(const Account& acct) const;
  std::string _customer(const Account& acct) const;

  // ---- login, profile, funds
  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  TextMap parse_profile(const Response& resp) const override;
  EXECUTOR_DRIVER_FUNDS;

  // ---- orders
  Json _payload(const Account& acct, const Order& order, const MasterRow& sym, std::string_view request_type,
                std::int64_t qty, const Decimal& price) const;
  EXECUTOR_DRIVER_ORDERS;
  static OrderAck _ack(const Response& resp, bool need_id);
  EXECUTOR_DRIVER_ORDER_REPLIES;
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;

  // ---- books
  EXECUTOR_DRIVER_BOOKS;

  // ---- stream and symbols
  EXECUTOR_DRIVER_STREAM;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
