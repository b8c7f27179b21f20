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

namespace executor::brokers {

template <typename T>
using awaitable = boost::asio::awaitable<T>;

// Text to text in insertion order: credentials, sessions, profiles.
class TextMap {
 public:
  using Item = std::pair<std::string, std::string>;
  TextMap() = default;
  TextMap(std::initializer_list<Item> items);

  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value, or `fallback` when the key is missing.
  std::string get(std::string_view key, std::string_view fallback = "") const;
  // Replaces the value in place, or appends the key.
  void set(std::string key, std::string value);
  bool erase(std::string_view key);
  std::string& operator[](std::string_view key);

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool operator==(const TextMap&) const = default;

  Json to_json() const;
  // Non-text values are taken by their text form; null becomes "".
  static TextMap from_json(const Json& obj);

 private:
  std::vector<Item> items_;
};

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

// One instrument of a broker's symbol master.
struct MasterRow {
  std::string inst_key;
  std::string broker_symbol;
  std::string broker_token;
  std::string exch_token;
  std::int64_t lot_size = 0;
  std::optional<Decimal> tick;
  std::int64_t freeze_qty = 0;
  bool operator==(const MasterRow&) const = default;
};

// Row numbers found by keys the caller defines: open addressing over
// (32-bit hash, value) slots, 8 bytes each and no allocation per entry, as
// symbol masters index hundreds of thousands of rows. The caller hashes its
// keys and tells, for a stored value, whether it holds the key sought.
// Values are the caller's and never 0, which marks a free slot.
class RowIndex {
 public:
  std::size_t size() const { return used_; }
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  // Room for `n` entries without regrowing.
  void reserve(std::size_t n);

  // The value stored under the key, or null.
  template <typename Holds>
  const std::uint32_t* find(std::size_t hash, Holds&& holds) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t h = fold(hash);
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.value == 0) return nullptr;
      if (s.hash == h && holds(s.value)) return &s.value;
    }
  }
  template <typename Holds>
  std::uint32_t* find(std::size_t hash, Holds&& holds) {
    return const_cast<std::uint32_t*>(std::as_const(*this).find(hash, std::forward<Holds>(holds)));
  }
  // Calls f with every value stored under `hash`, and perhaps a few others
  // whose 32-bit hash is the same: f tells the keys apart.
  template <typename F>
  void each(std::size_t hash, F&& f) const {
    if (slots_.empty()) return;
    const std::uint32_t h = fold(hash);
    for (std::size_t i = h & mask(); slots_[i].value != 0; i = (i + 1) & mask())
      if (slots_[i].hash == h) f(slots_[i].value);
  }
  // Adds a key that is not present.
  void add(std::size_t hash, std::uint32_t value);

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t value = 0;
  };
  static std::uint32_t fold(std::size_t hash) { return static_cast<std::uint32_t>(hash ^ (hash >> 32)); }
  std::size_t mask() const { return slots_.size() - 1; }
  void place(Slot s);

  std::vector<Slot> slots_;  // empty or a power of two, at most 3/4 used
  std::size_t used_ = 0;
};

// A broker's symbol master: rows by instrument key, in the order the keys
// first appeared; a later row with a key already present replaces that row in
// place. Brokers list hundreds of thousands of instruments, so rows are kept
// packed (texts back to back in large blocks, each distinct tick once), in
// about a third of the memory of MasterRow objects and without a heap block
// per row; reads copy a row out as a MasterRow.
class Master {
 public:
  // Row numbers fit in 30 bits, leaving indexes two bits of their own.
  static constexpr std::size_t MAX_ROWS = (std::size_t{1} << 30) - 1;

  Master() = default;
  Master(std::initializer_list<MasterRow> rows);

  // Room for `rows` rows in the key index (a hint; it never limits).
  void reserve(std::size_t rows) { index_.reserve(rows); }
  void put(const MasterRow& row);
  std::optional<MasterRow> find(std::string_view inst_key) const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Row `i` (below size()) in key order.
  MasterRow row(std::size_t i) const;
  // The texts of row `i` where they are stored: valid until the master
  // changes or goes away.
  struct Texts {
    std::string_view inst_key, broker_symbol, broker_token, exch_token;
  };
  Texts texts(std::size_t i) const;

  // Iteration yields rows by value.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = MasterRow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = MasterRow;
    const_iterator() = default;
    const_iterator(const Master* m, std::size_t i) : m_(m), i_(i) {}
    MasterRow operator*() const { return m_->row(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Master* m_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_.size()}; }

 private:
  // A stored row: its four texts back to back at `at` in blocks_[block],
  // the tick as 1 + its place in ticks_ (0: none).
  struct Packed {
    std::uint32_t block = 0;
    std::uint32_t at = 0;
    std::array<std::uint32_t, 4> len{};
    std::uint32_t tick = 0;
    std::int64_t lot_size = 0;
    std::int64_t freeze_qty = 0;
  };
  Packed pack(const MasterRow& row);
  std::pair<std::uint32_t, std::uint32_t> store(const std::array<std::string_view, 4>& texts);
  std::uint32_t tick_id(const std::optional<Decimal>& tick);

  std::deque<Packed> rows_;
  std::vector<std::string> blocks_;  // filled to capacity, never grown
  RowIndex index_;                   // inst_key's hash to 1 + row number
  std::vector<Decimal> ticks_;       // each distinct tick once
  std::unordered_map<std::string, std::uint32_t> tick_ids_;  // exact form to place in ticks_ + 1
};

// An answer to a read of the changes since a mark: `whole` when the broker
// answered with its whole book instead (no mark, or one it no longer knows).
struct BookChanges {
  std::vector<OrderState> orders;
  std::string mark;
  bool whole = true;
};

// A reader's copy of one account's order book, kept between reads so that a
// broker able to answer with only the records changed since an earlier read
// (the paper exchange) need not send the whole book each time. After every
// read it holds exactly what a whole read would have given, in the broker's
// order. `mark()` is the broker's name for the state held; empty when the
// next read must be whole.
class BookCopy {
 public:
  const std::vector<OrderState>& orders() const { return orders_; }
  const std::string& mark() const { return mark_; }
  // The whole book, as read.
  void replace(std::vector<OrderState> whole, std::string mark);
  // The records changed since mark(), in the broker's order: each replaces
  // the record of its id in place, and one not held yet is appended.
  void merge(std::vector<OrderState> changed, std::string mark);
  // An answer to a read of the changes: replaced or merged as it says.
  void take(BookChanges changes);
  // The record of a broker order id, or of a tag: the last of them in the
  // broker's order, as a reader of the whole book would find it; null when
  // there is none. Valid until the copy next changes.
  const OrderState* find_id(const std::string& id) const;
  const OrderState* find_tag(const std::string& tag) const;

 private:
  // Builds the indexes over every record when they do not hold them.
  void index() const;
  void index_tags() const;
  std::vector<OrderState> orders_;
  std::string mark_;
  // Built at the first merge or look-up, then kept up to date by merges, so
  // that a read of a few changes costs a few look-ups however long the day.
  mutable std::unordered_map<std::string, std::size_t> at_;    // broker order id -> place in orders_
  mutable std::unordered_map<std::string, std::size_t> tags_;  // tag -> place in orders_
  mutable bool indexed_ = false;                               // at_ holds every record of orders_
  mutable bool tags_indexed_ = false;                          // tags_ holds every tagged record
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
