// The broker contract. A driver describes one broker (names, login methods,
// credentials, limits) and turns orders into `Request`s and `Response`s into
// records; it never does I/O. Operations that need the network take the
// caller's `Send` and await it, one call after the other.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <deque>
#include <map>
#include <unordered_map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/brokers/book_copy.h"
#include "executor/brokers/master.h"
#include "executor/brokers/text_map.h"

namespace executor::brokers {

template <typename T>
using awaitable = boost::asio::awaitable<T>;

// One credential field, saved with the account (sealed) or typed at login.
struct CredField {
  std::string name;
  std::string label;
  bool secret = true;
  bool required = true;
  std::string help;
  // The field holds an address the broker's calls go to, with every secret
  // of the account: only an admin may set or change it.
  bool address = false;
  bool operator==(const CredField&) const = default;
  Json to_json() const;
};

// One way of logging an account in.
struct LoginMethod {
  std::string id;
  std::string label;
  std::string help;
  std::vector<std::string> fields;
  std::vector<std::string> require;
  std::vector<std::string> inputs;
  bool recommended = false;
  bool auto_ = false;  // "auto": the daily automatic login may use it
  bool operator==(const LoginMethod&) const = default;
  Json to_json() const;
};

// Limits of one broker.
struct BrokerRules {
  int tag_max = 20;                    // 0: the broker takes no tag
  std::string tag_charset = "alnum";   // or "alnum_dash"
  int orders_per_sec = 9;
  std::string static_ip_note;
  bool supports_quote = true;
  bool operator==(const BrokerRules&) const = default;
};

// What a driver knows of one broker login, built afresh for each call.
struct Account {
  std::string account_ref;
  std::string broker;
  std::string client_code;
  TextMap creds;  // saved credentials overlaid with the session's tokens
  std::string source_ip;
  std::string mac;
  // The broker's map of the admin's "brokers" settings section: the
  // addresses calls go to, and values every app shares.
  TextMap settings;
  bool operator==(const Account&) const = default;
};

// The caller's request function: one `Request` out, one `Response` back.
using Send = std::function<awaitable<Response>(Request)>;

// One finished sentence for the user about a broker call that went wrong.
class BrokerError : public std::runtime_error {
 public:
  explicit BrokerError(const std::string& message) : std::runtime_error(message) {}
};

// The login waits for the broker to deliver the session to the notifier.
class Pending : public BrokerError {
 public:
  using BrokerError::BrokerError;
};

// The login needs typed values (`fields`: maps of name, label and secret
// "0"/"1") or a visit to a page (`state["url"]`).
class NeedInput : public BrokerError {
 public:
  NeedInput(const std::string& message, std::vector<TextMap> fields, TextMap state = {})
      : BrokerError(message), fields(std::move(fields)), state(std::move(state)) {}
  std::vector<TextMap> fields;
  TextMap state;
  // The state text the broker's callback will bring back in its "state"
  // parameter, when the driver put one in the page's return address: the
  // login flow then accepts that callback, once, as this account's.
  std::string callback_state;
};

// A real broker call refused on this executor (order gate, live switch,
// paper account).
class LiveBlocked : public BrokerError {
 public:
  using BrokerError::BrokerError;
};

// The driver does not fill this operation. Callers that can do without it
// test for this type; it carries no message.
class NotImplemented : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// Order-update stream messages: text frames, binary frames, or absent.
using StreamMessage = std::optional<std::variant<std::string, std::vector<std::uint8_t>>>;

// The time of day (India time) at which a broker ends every session made
// before it.
struct DailyReset {
  int hour;
  int minute;
};

class BrokerDriver {
 public:
  BrokerDriver() = default;
  virtual ~BrokerDriver() = default;
  BrokerDriver(const BrokerDriver&) = delete;
  BrokerDriver& operator=(const BrokerDriver&) = delete;

  // ---- configuration; a subclass sets what its broker needs in its constructor
  std::string name;
  std::string label;
  // The simulated venue's driver: its orders never leave the process.
  bool paper = false;
  // When the broker ends its sessions each day; none for a broker whose
  // sessions end otherwise.
  std::optional<DailyReset> daily_reset;
  std::string login_kind = "token";  // "redirect", "totp", "token", "keys", "password_otp", "none"
  std::vector<CredField> cred_fields;
  BrokerRules rules;
  bool orders_supported = true;
  std::vector<std::string> setup_steps;
  std::vector<CredField> login_inputs;
  std::vector<LoginMethod> login_methods;
  double book_min_gap_s = 0.0;
  bool notifier = false;
  bool local_callback = true;
  bool redirect_login = false;
  bool single_session = false;
  bool session_ip_bound = false;
  bool app_redirect = false;
  // The symbol master's download follows up to three redirects, each to an
  // https address (the broker's own download command follows them).
  bool master_redirects = false;
  std::string notifier_where;
  bool postback = false;
  std::string postback_where;
  std::string postback_note;
  std::string postback_needed;
  // A sentence that explains why the broker refused its order websocket to
  // a login whose REST calls work; shown in the stream's status.
  std::string stream_refused_hint;
  std::optional<std::string> token_from_exchange;  // "{token}" or "{seg}{token}"
  std::map<std::string, std::string> token_segments;
  // The broker has an order-update stream: the class replaces `stream_spec`
  // or `fetch_stream_spec`, and says so here.
  bool has_stream = false;

  // ---- login and credentials
  virtual std::optional<LoginMethod> method_of(const TextMap& creds) const;
  virtual std::vector<std::string> method_required(const LoginMethod& m) const;
  virtual LoginMethod guess_method(const TextMap& creds) const;
  virtual TextMap login_creds(const TextMap& creds) const;
  virtual std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                               const std::string& state = "") const;
  // `params`: a map of the typed or returned values (texts), plus `_state`.
  virtual awaitable<TextMap> login(Account acct, Json params, Send send) const;
  virtual std::optional<Request> profile(const Account& acct) const;
  virtual TextMap parse_profile(const Response& resp) const;
  virtual awaitable<TextMap> fetch_profile(Account acct, Send send) const;
  virtual std::optional<Request> complete_login(const Account& acct, const Json& params) const;
  virtual TextMap parse_login(const Account& acct, const std::optional<Response>& resp, const Json& params) const;

  // ---- orders
  virtual Request place(const Account& acct, const Order& order, const MasterRow& sym) const;
  virtual OrderAck parse_place(const Response& resp) const;
  virtual Request modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                         const MasterRow& sym, std::int64_t qty, const Decimal& price) const;
  virtual OrderAck parse_modify(const Response& resp) const;
  virtual Request cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                         const MasterRow& sym) const;
  virtual OrderAck parse_cancel(const Response& resp) const;
  virtual awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const;
  virtual awaitable<OrderAck> fetch_modify(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                           std::int64_t qty, Decimal price, Send send) const;
  virtual awaitable<OrderAck> fetch_cancel(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                           Send send) const;

  // ---- books, funds, quotes
  virtual awaitable<std::vector<OrderState>> fetch_order_book(Account acct, Send send) const;
  // Brings `copy` to the book as the broker holds it now: by the changes
  // since its mark where the driver reads those (`order_book_since`), else
  // by a whole read. The copy is left as it was when the read fails; the
  // caller keeps it alive until this returns.
  awaitable<void> refresh_order_book(Account acct, BookCopy& copy, Send send) const;
  virtual awaitable<std::vector<Position>> fetch_positions(Account acct, Send send) const;
  // The shared check of book replies: login refusals and server failures
  // become `BrokerError`s; everything else passes to the reader.
  const Response& read_ok(const Response& resp, const std::string& what) const;
  virtual Request order_book(const Account& acct) const;
  virtual std::vector<OrderState> parse_order_book(const Response& resp) const;
  // A read of only the order records changed since `mark` ("" for the
  // whole book with a mark to start from); absent, as for every real broker,
  // when the broker reads its book whole only.
  virtual std::optional<Request> order_book_since(const Account& acct, const std::string& mark) const;
  virtual BookChanges parse_order_book_since(const Response& resp) const;
  virtual Request positions(const Account& acct) const;
  virtual std::vector<Position> parse_positions(const Response& resp) const;
  virtual Request margin(const Account& acct) const;
  virtual awaitable<Funds> fetch_margin(Account acct, Send send) const;
  virtual Funds parse_margin(const Response& resp) const;
  virtual std::optional<Request> quote(const Account& acct, const std::vector<MasterRow>& rows) const;
  virtual std::map<std::string, Quote> parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const;

  // ---- notifications, postbacks, streams
  virtual awaitable<TextMap> notified(Account acct, Json payload, Send send) const;
  virtual std::string postback_check(const Account& acct, const Json& payload) const;
  virtual std::optional<StreamSpec> stream_spec(const Account& acct) const;
  virtual awaitable<std::optional<StreamSpec>> fetch_stream_spec(Account acct, Send send) const;
  virtual std::string stream_event(const StreamMessage& message,
                                   const std::optional<std::string>& event = std::nullopt) const;

  // ---- symbol masters
  virtual std::vector<std::string> master_urls() const;
  virtual std::vector<MasterRow> parse_master(const std::string& url, const std::string& content) const;
  std::optional<MasterRow> from_exch_token(const Instrument& inst) const;
  virtual std::vector<std::string> position_names(const Instrument& inst, const std::optional<MasterRow>& row) const;
  virtual MasterRow symbol_for(const Instrument& inst, const Master& master) const;

  // ---- shared helpers
  static std::string product(const Order& order, const std::string& intraday, const std::string& carry);
  virtual std::string make_tag(const std::string& raw) const;
};

// The overrides a driver class declares, a group at a time, so that the
// long signatures above are written once. Each stands where a member
// declaration would, followed by ";"; the compiler still checks every one
// against `BrokerDriver`. A class whose set differs uses the groups that fit
// and declares the rest by hand.

// place, parse_place, modify and cancel: the calls every broker takes.
#define EXECUTOR_DRIVER_ORDERS                                                                                      \
  Request place(const Account& acct, const Order& order, const MasterRow& sym) const override;                      \
  OrderAck parse_place(const Response& resp) const override;                                                        \
  Request modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow& sym, \
                 std::int64_t qty, const Decimal& price) const override;                                            \
  Request cancel(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow& sym) \
      const override

// parse_modify and parse_cancel: the replies that differ from a placement's.
#define EXECUTOR_DRIVER_ORDER_REPLIES                         \
  OrderAck parse_modify(const Response& resp) const override; \
  OrderAck parse_cancel(const Response& resp) const override

// order_book, parse_order_book, positions and parse_positions.
#define EXECUTOR_DRIVER_BOOKS                                                    \
  Request order_book(const Account& acct) const override;                        \
  std::vector<OrderState> parse_order_book(const Response& resp) const override; \
  Request positions(const Account& acct) const override;                         \
  std::vector<Position> parse_positions(const Response& resp) const override

// margin and parse_margin: the funds.
#define EXECUTOR_DRIVER_FUNDS                         \
  Request margin(const Account& acct) const override; \
  Funds parse_margin(const Response& resp) const override

// profile and parse_profile.
#define EXECUTOR_DRIVER_PROFILE                                       \
  std::optional<Request> profile(const Account& acct) const override; \
  TextMap parse_profile(const Response& resp) const override

// complete_login and parse_login: a login finished by one request.
#define EXECUTOR_DRIVER_LOGIN_REPLY                                                              \
  std::optional<Request> complete_login(const Account& acct, const Json& params) const override; \
  TextMap parse_login(const Account& acct, const std::optional<Response>& resp, const Json& params) const override

// quote and parse_quote.
#define EXECUTOR_DRIVER_QUOTES                                                                          \
  std::optional<Request> quote(const Account& acct, const std::vector<MasterRow>& rows) const override; \
  std::map<std::string, Quote> parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const override

// stream_spec and stream_event: the order-update stream.
#define EXECUTOR_DRIVER_STREAM                                                                                   \
  std::optional<StreamSpec> stream_spec(const Account& acct) const override;                                     \
  std::string stream_event(const StreamMessage& message, const std::optional<std::string>& event = std::nullopt) \
      const override

// master_urls and parse_master: the symbol master.
#define EXECUTOR_DRIVER_MASTER                           \
  std::vector<std::string> master_urls() const override; \
  std::vector<MasterRow> parse_master(const std::string& url, const std::string& content) const override

// The reply's JSON object, or an empty map; a view that lives as long as
// the reply.
const Json& body(const Response& resp);

// The date an ISO year-month-day text names; absent for absent or "".
// Anything else fails with std::invalid_argument.
std::optional<std::chrono::year_month_day> ist_date(const std::optional<std::string>& s);

// The two TOTP login methods, "totp_auto" and "totp_code", over `fields`.
std::vector<LoginMethod> totp_methods(const std::vector<std::string>& fields, const std::string& broker);

// The code to send: the typed `totp` parameter, else the current RFC 6238
// code of the saved `totp_secret` (at `now`, the machine's clock by default).
std::string totp_now(const Account& acct, const Json& params, const std::string& broker,
                     std::optional<std::time_t> now = std::nullopt);

// The RFC 6238 code (HMAC-SHA1, 30-second steps, 6 digits) of a base32
// secret at `now`; absent when the secret is not base32 or the generator
// fails. Drivers whose brokers word the login in their own sentences call
// this instead of `totp_now`.
std::optional<std::string> totp_code(std::string secret_base32, std::time_t now);
// The same code made with OpenSSL's HMAC, for the systems without liboath
// (Windows); it takes exactly the secrets liboath takes.
std::optional<std::string> totp_code_hmac(std::string secret_base32, std::time_t now);

}  // namespace executor::brokers
