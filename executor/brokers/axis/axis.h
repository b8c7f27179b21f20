// The driver of Axis Direct's open trading API. Every body to its login,
// funds and trading endpoints is a JSON map sealed with AES-256-GCM under a
// key made at each login (derived from the API secret and a nonce), and
// every reply comes back sealed under the same key; the key travels to the
// broker wrapped with the broker's RSA key. The session keeps only the nonce
// and the wrapped key: each call derives the key again. No order stream and
// no symbol master: orders name the contract by its exchange token, and a
// change or cancel needs the order's serial number from the order book.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace axis {

// The broker's three hosts (deployment values) and the fixed paths.
inline constexpr std::string_view API = "https://welcome-api.axisdirect.in";
inline constexpr std::string_view FUNDS_HOST = "https://funds-api.axisdirect.in";
inline constexpr std::string_view TRADING_HOST = "https://trade-api.axisdirect.in";
extern const std::string HANDSHAKE, SSO_INITIATE, SSO_AUTHENTICATE;
extern const std::string FUNDS;
extern const std::string TRADING, PLACE, MODIFY, CANCEL, ORDER_BOOK, POSITIONS;
// Axis publishes none of the three hosts: each is a setting (under
// brokers.axis) a trader can correct without a new build.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view FUNDS_SETTING = "funds_url";
inline constexpr std::string_view TRADING_SETTING = "trading_url";

// The exchange-segment words of the two exchanges traded, and back.
extern const std::map<std::string, std::string, std::less<>> EXCHANGE;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;
// A script id is this prefix followed by the exchange token.
extern const std::map<std::string, std::string, std::less<>> SCRIPT_PREFIX;

// The login's AES key: the first 32 hex digits of HMAC-SHA256 under the API
// secret over a fixed label and the nonce. Its 32 ASCII characters are the
// key bytes.
std::string derive_aes_key(std::string_view api_secret, std::string_view nonce);

// The sealed text of `payload` (the stored-text JSON form) under the key.
std::string encrypt_payload(const Json& payload, std::string_view aes_key);
// The map a sealed text opens to (any other JSON value opens to an empty
// map); BrokerError "Axis Direct: could not read the broker's reply
// (decryption failed)" when it does not open.
Json decrypt_payload(std::string_view enc, std::string_view aes_key);
// The key wrapped for the broker under its handshake's public key text;
// std::invalid_argument when that is no RSA public key.
std::string rsa_encrypt_key(std::string_view aes_key, std::string_view public_key_b64);

// The login state carried through the broker's page, as compact JSON in
// unpadded base64url, and back (an empty map for anything unreadable).
std::string _pack_state(const TextMap& d);
TextMap _unpack_state(std::string_view s);

// The reason of a refused reply read without opening it.
std::string _err(const Response& resp);
// The opened map of a sealed login or funds reply ("Axis Direct <what>
// failed: ..." otherwise).
Json _sealed(const Response& resp, std::string_view aes_key, std::string_view what);
// The not-enough-funds sentence of a reply's data, or "".
std::string _shortfall(const Json& data);
// One reason sentence for a refused opened reply; never empty.
std::string _inner_reason(const Json& inner);

// The login's first leg is over: the user continues on the broker's page.
class NeedRedirect : public NeedInput {
 public:
  NeedRedirect(const std::string& message, std::string url, TextMap state = {});
  std::string url;
};

// Offers the driver class "Axis".
void register_drivers(Registrar& r);

}  // namespace axis

class Axis : public BrokerDriver {
 public:
  Axis();

  // (client id, secret key) of the API app.
  std::pair<std::string, std::string> _keys(const Account& acct) const;
  static Headers _headers(const std::string& key, const std::string& secret, const std::string& enc_key);
  std::string session_key(const Account& acct) const;

  // What every order and read call carries.
  struct Session {
    std::string api_key, api_secret, enc_key, sub_account_id, access_token, aes_key;
  };
  Session _session(const Account& acct) const;
  std::pair<Headers, std::string> _read_headers(const Account& acct) const;
  std::pair<Headers, std::string> _order_headers(const Account& acct) const;
  // The opened map of an order, book or positions reply; `aes_key` absent
  // for a reply that came unsealed.
  static Json _open(const Response& resp, const std::optional<std::string>& aes_key);

  // ---- login and profile
  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  awaitable<TextMap> _initiate(Account acct, Json params, Send send) const;
  awaitable<TextMap> _authenticate(Account acct, Json params, Send send) const;
  static TextMap _profile_from(const Json& data);
  TextMap parse_profile(const Response& resp) const override;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;

  // ---- funds
  EXECUTOR_DRIVER_FUNDS;
  awaitable<Funds> fetch_margin(Account acct, Send send) const override;
  static Funds _funds_from(const Json& data);

  // ---- orders
  static std::string _exchange(const Instrument& inst);
  static std::string _script_id(const Instrument& inst, const MasterRow& sym);
  std::string _product(const Order& order) const;
  Request place_request(const Account& acct, const Order& order, const MasterRow& sym) const;
  Request modify_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                         const MasterRow& sym, std::int64_t qty, const Decimal& price, const Json& serial_no) const;
  Request cancel_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                         const MasterRow& sym, const Json& serial_no, std::int64_t open_qty, double price) const;
  EXECUTOR_DRIVER_ORDERS;
  static OrderAck read_ack(const Response& resp, const std::optional<std::string>& aes_key);
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;
  awaitable<Json> _book_row(Account acct, std::string broker_order_id, Send send) const;
  awaitable<OrderAck> fetch_modify(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                   std::int64_t qty, Decimal price, Send send) const override;
  awaitable<OrderAck> fetch_cancel(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                   Send send) const override;

  // ---- order book and positions
  EXECUTOR_DRIVER_BOOKS;
  static Json _rows(const Response& resp, const std::optional<std::string>& aes_key, std::string_view what);
  awaitable<Json> fetch_order_book_rows(Account acct, Send send) const;
  awaitable<std::vector<OrderState>> fetch_order_book(Account acct, Send send) const override;
  awaitable<std::vector<Position>> fetch_positions(Account acct, Send send) const override;
  // The states of a book's rows, one a row in the rows' order.
  static std::vector<OrderState> _order_states(const Json& rows);
  static std::optional<Position> _position(const Json& p);
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

  // ---- the process-wide fill prices (one copy for every Axis Direct account)
  // The figures last seen for one (account, India day, script, side); for
  // tests and diagnostics.
  static std::optional<std::pair<std::int64_t, Decimal>> seen(const std::string& account_ref, const std::string& day,
                                                              const std::string& script, Side side);
  // Forgets every cached price and figure, and the field log's flag.
  static void forget_fills();
};

}  // namespace executor::brokers
