#include "executor/brokers/choice/choice.h"

#include <algorithm>
#include <cstdio>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/origin.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/brokers/session_words.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

namespace choice {

const std::map<std::string, int, std::less<>> SEGMENT = {{"NSE", 1}, {"NFO", 2}, {"BSE", 3}, {"BFO", 4}};
const std::map<int, std::string> EXCH_OF = [] {
  std::map<int, std::string> out;
  for (const auto& [exch, id] : SEGMENT) out[id] = exch;
  return out;
}();

namespace {
// An order book row's "BS"; any other word leaves the row without a side.
const kit::SideWords SIDES = {{"1", Side::buy}, {"2", Side::sell}};

// Choice's order status words, trimmed and in any case; others are "pending".
const kit::StatusWords STATUS = {
    {"EXECUTED", BrokerStatus::complete},       {"CANCELLED", BrokerStatus::cancelled},
    {"AMO CANCELLED", BrokerStatus::cancelled}, {"A.REJECT", BrokerStatus::rejected},
    {"ORDER ERROR", BrokerStatus::rejected},    {"OMS REJECT", BrokerStatus::rejected},
    {"GATEWAY REJECT", BrokerStatus::rejected}, {"REJECTED", BrokerStatus::rejected},
    {"EXCHANGE REJECT", BrokerStatus::rejected}, {"PENDING", BrokerStatus::open},
    {"A.ACCEPT", BrokerStatus::open},           {"A.MODIFY", BrokerStatus::open},
    {"AMO SUBMITTED", BrokerStatus::open},      {"A.CANCEL", BrokerStatus::cancelled},
    // "Order rejected from exchange", as the broker's status list says.
    {"FROZEN", BrokerStatus::rejected}};

// Prices are in paise; the first average key sent wins, even at zero.
const kit::BookFields& BOOK = kit::declare(
    {.label = "Choice", .id = {"ClientOrderNo"}, .status = {"OrderStatus"}, .side = {"BS"}, .qty = {"Qty"},
     .filled = {"TradedQty"},
     .avg_price = {.key = "AvgBuyPrice", .alt = "AverageTradedPrice", .as = kit::As::paise, .alt2 = "AvgPrice"},
     .price = {"Price", {}, kit::As::paise_price}, .tag = {.key = "Remarks", .alt = "OrderTag", .alt2 = "UserRemarks"},
     .symbol = {"Symbol", "SecName"}, .token = {"Token"}, .message = {"ErrorString"}, .statuses = &STATUS,
     .sides = &SIDES, .skip_without_id = true});

// Net positions are in rupees.
const kit::PositionFields POSITIONS = {.label = "Choice", .symbol = {"Symbol", "SecName"}, .net = {"NetQty"},
                                       .product = {"ProductType"}, .token = {"Token"}, .bought = {"BuyQty"},
                                       .sold = {"SellQty"}, .buy_avg = {"BuyAvgPrice", {}, kit::As::price},
                                       .sell_avg = {"SellAvgPrice", {}, kit::As::price}};

const std::string LOGIN_FAILED = "Choice login failed: ";

}  // namespace

std::string _expiry(std::string_view v) {
  const std::string_view text = trim_view(v);
  // Each layout reads a candidate of its own length: the ISO date's first
  // ten characters (a time of day may follow), else the first eleven.
  static constexpr std::string_view LAYOUTS[] = {"%d%b%y", "%d%b%Y", "%Y-%m-%d", "%d-%b-%Y", "%d-%b-%y"};
  for (std::string_view layout : LAYOUTS) {
    std::string_view candidate = layout == "%Y-%m-%d" ? text.substr(0, 10) : trim_view(text.substr(0, 11));
    if (auto d = kit::strptime(candidate, layout)) return kit::iso_date(*d);
  }
  return "";
}

std::string _mobile(std::string_view m) {
  std::string digits;
  for (char c : m)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() == 12 && digits.starts_with("91")) digits.erase(0, 2);
  return digits;
}

std::string encrypt(const Account& acct, std::string_view text) {
  const std::string key = acct.creds.get("encryption_key");
  const std::string iv = acct.creds.get("encryption_iv");
  if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || iv.size() != 16)
    throw BrokerError("Choice: the encryption key or IV is not valid, copy them again from your API details");
  return kit::b64encode(kit::aes_cbc_encrypt(key, iv, text));
}

std::string key_client_code(std::string_view api_key) {
  const Json claims = kit::jwt_claims(api_key);
  // `userId` belongs to memberInfo, `UserId` to the top level.
  std::string code = kit::counted_text(reader::object_at(claims, "memberInfo"), "userId");
  return to_upper(code.empty() ? kit::counted_text(claims, "UserId") : code);
}

void register_drivers(Registrar& r) { r.add<Choice>("Choice"); }

}  // namespace choice

using namespace choice;
using reader::member;
using reader::object_at;
using reader::text_at;

namespace {

std::string api(std::string_view host, std::string_view path) { return std::string(host) + std::string(path); }

const kit::Address API_ADDRESS{API_SETTING, API_HOST};
const kit::Address PROFILE_ADDRESS{PROFILE_SETTING, PROFILE_HOST};
const kit::Address STREAM_ADDRESS{STREAM_SETTING, STREAM_HOST};
std::string host(const Account& acct, const kit::Address& a) { return kit::address(acct, "Choice", a); }

// The reply succeeded: HTTP 200 and a Status of "success" in any case.
bool _ok(const Response& resp) { return kit::reply_is(resp, 200, "Status", "success"); }

const Json& _resp_dict(const Response& resp) { return object_at(body(resp), "Response"); }

// The broker's reason for a refusal, "" when the reply gives none.
std::string reason(const Response& resp) {
  const Json& data = body(resp);
  std::string why = text_at(data, "Reason");
  if (why.empty()) why = text_at(object_at(data, "Response"), "LogonMessage");
  if (why.empty()) why = text_at(data, "message");
  if (why.empty()) why = cut_utf8(resp.text, 200);
  return why;
}

// Every call is answered with a reply (a failed send raises instead), so
// there is no reason for a missing one.
std::string _err(const Response& resp) {
  std::string why = reason(resp);
  return why.empty() ? "HTTP " + std::to_string(resp.status) : why;
}

// A scalar `Response` that names something (an order id, a login code).
std::optional<std::string> scalar(const Json* v) {
  if (v == nullptr || v->is_null() || v->is_object() || v->is_array() || v->is_boolean()) return std::nullopt;
  std::string t = reader::text(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The exchange of a segment id; "" for one Choice does not list.
std::string exch_of_id(std::optional<std::int64_t> id) {
  auto it = id ? EXCH_OF.find(static_cast<int>(*id)) : EXCH_OF.end();
  return it == EXCH_OF.end() || *id != it->first ? "" : it->second;
}

std::string exch_of(const Json& row) { return exch_of_id(kit::whole_number(member(row, "SegmentId"))); }

// A quantity that is no whole number refuses the whole read: a book is never
// returned with quantities guessed.
template <typename Read>
auto refusing(const std::string& what, Read&& read) {
  try {
    return read();
  } catch (const kit::Unreadable& e) {
    throw BrokerError("Choice: " + what + " could not be read: " + e.detail());
  }
}

// The rows under `key` of a book reply that says it succeeded: a refusal
// must never read as an empty book.
const Json& book_rows(const Response& resp, std::string_view key, const std::string& what) {
  static const Json none = Json::array();
  kit::ReadRule rule{"Status", "success", kit::Case::fold, true, reason, true};
  const Json& data = kit::read_success(resp, "Choice", what, rule);
  const Json* inner = member(data, "Response");
  if (inner && inner->is_string() && speaks_of_session(inner->get_ref<const std::string&>()))
    throw BrokerError("Choice: " + what + " refused (session expired): log in again");
  const Json* rows = inner ? member(*inner, key) : nullptr;
  return rows && rows->is_array() ? *rows : none;
}

}  // namespace

Choice::Choice(TimeSource now) : now_(std::move(now)) {
  const std::string site(API_HOST.substr(API_HOST.find("//") + 2));
  name = "choice";
  label = "Choice";
  login_kind = "keys";
  orders_supported = true;
  cred_fields = {
      {"api_key", "FinX API key", true, true, "FinX website > Profile > Generate API Key (valid 1 week or 1 month)"},
      {"mobile", "Registered mobile number", false, true, "10 digits, the number on your Choice account"},
      // Optional: an account saves only the fields its form declares.
      {"vendor_id", "Vendor ID", false, false, "Only if Choice gave you a vendor id for the API"},
      {"vendor_key", "Vendor key", true, false, "The key that goes with that vendor id"},
      {"encryption_key", "Encryption key", true, false, "Only if your FinX API details show one"},
      {"encryption_iv", "Encryption IV", true, false, "The IV beside that encryption key"}};
  LoginMethod key;
  key.id = "api_key";
  key.label = "FinX API key";
  key.fields = {"api_key", "mobile"};
  key.recommended = true;
  key.auto_ = true;
  key.help = "Nothing to type at login: the executor logs in by itself every trading day until the API key expires.";
  login_methods = {key};
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.supports_quote = false;
  rules.static_ip_note = "Declare this machine's static public IP when you generate the FinX API key.";
  setup_steps = {
      "On the FinX website (" + site + ") open Profile > Generate API Key.",
      "Enter an application name, this machine's static public IP, and pick a validity (1 week or 1 month).",
      "Copy the API key (it is shown once) and your registered mobile number into the fields above.",
      "Generate a new key when it expires (1 week or 1 month) and paste it here again.",
      "Click Log in: no code needs typing. After that it logs in by itself every trading day at 08:00, until the API "
      "key expires.",
      kit::unconfirmed_step(label, name, {API_SETTING, PROFILE_SETTING, STREAM_SETTING})};
  token_from_exchange = "{token}";
  has_stream = true;
}

// ---------------------------------------------------------------- headers and addresses

Headers Choice::_vendor(const Account& acct) {
  Headers h = {{"Content-Type", "application/json"}};
  std::string id = trim(acct.creds.get("vendor_id"));
  std::string key = trim(acct.creds.get("vendor_key"));
  if (!id.empty() && !key.empty()) {
    h.emplace_back("VendorId", id);
    h.emplace_back("VendorKey", key);
  }
  return h;
}

Headers Choice::_headers(const Account& acct) const {
  const std::string session = kit::session_token(acct, "Choice", "session_id");
  Headers h = _vendor(acct);
  h.emplace_back("Authorization", "SessionId " + session);
  return h;
}

std::string Choice::_url(const Account& acct, std::string_view path, std::string_view fallback) {
  // Every call carries the session there.
  if (std::string origin = kit::https_origin(trim(acct.creds.get("api_base_url")));
      !origin.empty() && kit::https_under(origin, DOMAIN))
    return origin + std::string(path);
  if (!fallback.empty()) return std::string(fallback);
  return api(host(acct, API_ADDRESS), path);
}

// ---------------------------------------------------------------- login and profile

namespace {
// The login's calls are built and read outside the coroutine: GCC 12 cannot
// keep braced initialiser lists in a coroutine frame.
Request login_call(const Account& acct, const Headers& headers, std::string_view path, const std::string& mobile,
                   const std::string* code = nullptr) {
  Json body = {{"MobileNo", mobile}};
  if (code) body["OTP"] = *code;
  return kit::Req("POST", api(host(acct, API_ADDRESS), API_PATH) + std::string(path))
      .headers(headers)
      .json(std::move(body));
}

void check_logon(const Response& first) {
  const Json* status = member(_resp_dict(first), "LogonStatus");
  const bool logon_ok = status && status->is_number() && !status->is_number_float() && *status == LOGON_OK;
  if (!_ok(first) || !logon_ok) throw BrokerError(LOGIN_FAILED + _err(first));
}

std::string login_code(const Response& second) {
  const Json* value = _ok(second) ? member(body(second), "Response") : nullptr;
  std::optional<std::string> code = reader::counts(value) ? scalar(value) : std::nullopt;
  if (!code) throw BrokerError(LOGIN_FAILED + (_ok(second) ? std::string("no login code in the reply") : _err(second)));
  return *code;
}

TextMap session_map(const Response& third, const std::string& api_key) {
  const Json& inner = _resp_dict(third);
  const std::string session = text_at(inner, "SessionId");
  if (!_ok(third) || session.empty())
    throw BrokerError(LOGIN_FAILED + (_ok(third) ? std::string("no session in the reply") : _err(third)));
  TextMap out;
  out.set("session_id", session);
  const std::string token = text_at(inner, "AccessToken");
  out.set("access_token", token.empty() ? session : token);
  if (std::string name = text_at(inner, "ClientName"); !name.empty()) out.set("client_name", name);
  if (std::string url = text_at(inner, "BaseURL"); !url.empty()) out.set("api_base_url", url);
  if (std::string client = key_client_code(api_key); !client.empty()) out.set("client_code", client);
  return out;
}

Headers login_headers(const Account& acct, const std::string& api_key) {
  Headers headers = Choice::_vendor(acct);
  headers.emplace_back("Bearer", api_key);
  return headers;
}
}  // namespace

awaitable<TextMap> Choice::login(Account acct, Json, Send send) const {
  const std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError("Choice: add your FinX API key first");
  const std::string mobile = _mobile(acct.creds.get("mobile"));
  if (mobile.size() != 10) throw BrokerError("Choice: add your 10-digit registered mobile number");
  const Headers headers = login_headers(acct, key);
  const bool sealed = !acct.creds.get("encryption_key").empty() || !acct.creds.get("encryption_iv").empty();
  const std::string login_mobile = sealed ? encrypt(acct, mobile) : mobile;

  check_logon(co_await send(login_call(acct, headers, LOGIN_PATH, login_mobile)));
  const std::string code = login_code(co_await send(login_call(acct, headers, GET_OTP_PATH, login_mobile)));
  co_return session_map(co_await send(login_call(acct, headers, VALIDATE_PATH, mobile, &code)), key);
}

std::optional<Request> Choice::profile(const Account& acct) const {
  return kit::Req("GET", api(host(acct, PROFILE_ADDRESS), PROFILE_PATH)).headers(_headers(acct)).build();
}

TextMap Choice::parse_profile(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError("Choice profile check failed: " + _err(resp));
  const Json& data = _resp_dict(resp);
  if (data.empty()) throw BrokerError("Choice profile check failed: no account details in the reply");
  auto pick = [&](std::initializer_list<std::string_view> keys) {
    const Json* v = reader::first_of(data, keys, reader::Present::counting);
    return v ? reader::text(*v) : std::string();
  };
  TextMap out{{"client_code", pick({"ClientId", "ClientCode", "UserId"})}, {"name", pick({"Name", "ClientName"})}};
  if (std::string email = pick({"EmailId"}); !email.empty()) out.set("email", email);
  return out;
}

awaitable<TextMap> Choice::fetch_profile(Account acct, Send send) const {
  Request req = *profile(acct);
  Response resp = co_await send(std::move(req));
  TextMap out = parse_profile(resp);
  if (out.get("client_code").empty()) {
    std::string code = acct.creds.get("client_code");
    if (code.empty()) code = key_client_code(trim(acct.creds.get("api_key")));
    if (code.empty()) code = acct.client_code;
    out.set("client_code", to_upper(code));
  }
  co_return out;
}

// ---------------------------------------------------------------- orders

namespace {
std::string name_of(const MasterRow& sym) { return sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol; }

// The order schema takes the token as an integer.
std::int64_t token_of(const MasterRow& sym) {
  const std::string& token = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
  if (token.empty()) throw BrokerError("Choice: no token for " + name_of(sym));
  if (std::optional<std::int64_t> n = kit::whole_text(token); n && *n > 0) return *n;
  throw BrokerError("Choice: the token " + cut_utf8(token, 40) + " of " + name_of(sym) + " is not a number");
}

int segment_of(const std::string& exch) {
  return kit::exchange_entry(SEGMENT, exch, "Choice");
}

// Prices go as whole paise: the schema's price is an integer, so a price
// between two paise cannot be sent and is refused rather than rounded.
std::int64_t paise(const Decimal& price) {
  const Decimal p = price * Decimal(100);
  if (!p.is_finite() || p.compare(p.to_integral()) != 0 || p.adjusted() >= 18)
    throw BrokerError("Choice: the price " + dec_str(price) + " is not a whole number of paise");
  return p.to_int64();
}
}  // namespace

Json Choice::_order_body(const Order& order, const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  return Json{{"SegmentId", segment_of(order.inst.exch())},
              {"Token", token_of(sym)},
              {"OrderType", "RL_LIMIT"},
              {"BS", order.side == Side::buy ? 1 : 2},
              {"Qty", qty},
              {"DisclosedQty", 0},
              {"Price", paise(price)},
              {"TriggerPrice", 0},
              {"Validity", 1},
              {"ProductType", product(order, "M", "D")},
              {"IsEdisReq", true}};
}

Request Choice::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json body = _order_body(order, sym, order.qty, order.price);
  body["Remarks"] = make_tag(order.tag);
  return kit::Req("POST", _url(acct, PLACE_PATH)).headers(_headers(acct)).json(std::move(body));
}

Request Choice::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                       const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  // Choice takes the quantity still pending beside the one already traded,
  // so a partly filled order keeps its total.
  const std::int64_t traded = order.filled_qty;
  if (qty <= traded)
    throw BrokerError("Choice: nothing of order " + broker_order_id + " is left to modify (" + std::to_string(traded) +
                      " of " + std::to_string(qty) + " traded)");
  Json body = {{"ClientOrderNo", broker_order_id}, {"TradedQty", traded}};
  body.update(_order_body(order, sym, qty - traded, price));
  return kit::Req("POST", _url(acct, MODIFY_PATH)).headers(_headers(acct)).json(std::move(body));
}

Request Choice::cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                       const MasterRow&) const {
  Headers headers = _headers(acct);
  Json body = {{"ClientOrderNo", broker_order_id}, {"SegmentId", segment_of(order.inst.exch())}};
  return kit::Req("POST", _url(acct, CANCEL_PATH)).headers(headers).json(std::move(body));
}

OrderAck Choice::parse_place(const Response& resp) const {
  if (!_ok(resp)) return kit::ack_rejected(_err(resp));
  if (auto id = scalar(member(body(resp), "Response"))) return kit::ack_ok(*id);
  return kit::ack_lost("Choice accepted the call but returned no order id");
}

OrderAck Choice::parse_modify(const Response& resp) const {
  const Json& data = body(resp);
  const bool accepted = (resp.status == 200 || resp.status == 201) &&
                        !kit::field_is(data, "Status", "fail", kit::Case::fold) && !data.empty();
  if (!accepted) return kit::ack_rejected(_err(resp));
  OrderAck ack = kit::ack_ok("");
  ack.broker_order_id = scalar(member(data, "Response"));
  return ack;
}

// ---------------------------------------------------------------- book and positions

Request Choice::order_book(const Account& acct) const {
  return kit::Req("GET", _url(acct, ORDER_BOOK_PATH)).headers(_headers(acct));
}

namespace {
// What the table cannot say: an order number of zero names no order, an
// average is none while nothing is filled, and the segment id names the
// exchange.
void more_of_order(OrderState& s, const Json& r) {
  if (s.broker_order_id.find_first_of("123456789") == std::string::npos)
    if (std::optional<Decimal> n = dec(s.broker_order_id); n && n->is_zero()) s.broker_order_id.clear();
  if (s.filled_qty == 0) s.avg_price.reset();
  s.exch = exch_of(r);
}
void exchange_of(Position& p, const Json& r) { p.exch = exch_of(r); }
}  // namespace

std::vector<OrderState> Choice::parse_order_book(const Response& resp) const {
  const std::string what = "order book";
  const Json& rows = book_rows(resp, "Orders", what);
  return refusing(what, [&] { return kit::book(BOOK, rows, more_of_order); });
}

Request Choice::positions(const Account& acct) const {
  return kit::Req("GET", _url(acct, POSITION_PATH, api(host(acct, API_ADDRESS), POSITION_DEFAULT_PATH)))
      .headers(_headers(acct));
}

std::vector<Position> Choice::parse_positions(const Response& resp) const {
  const std::string what = "positions";
  const Json& rows = book_rows(resp, "NetPositions", what);
  return refusing(what, [&] { return kit::positions(POSITIONS, rows, exchange_of); });
}

// ---------------------------------------------------------------- funds

Request Choice::margin(const Account& acct) const {
  return kit::Req("GET", api(host(acct, PROFILE_ADDRESS), FUNDS_PATH)).headers(_headers(acct));
}

static const kit::FundsFields& FUNDS_FIELDS =
    kit::declare_funds({.label = "Choice", .available = {"Response/FundsViewNew/FundsAvailable"}});

Funds Choice::parse_margin(const Response& resp) const {
  const Json& data = body(resp);
  const Json* inner = member(data, "Response");
  const bool expired = inner && inner->is_string() && inner->get_ref<const std::string&>() == "session expired.";
  if (!_ok(resp) || expired) throw BrokerError("Choice funds check failed: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, data);
}

// ---------------------------------------------------------------- order updates

std::optional<StreamSpec> Choice::stream_spec(const Account& acct) const {
  std::string token = acct.creds.get("access_token");
  if (token.empty()) token = acct.creds.get("session_id");
  token = trim(token);
  if (token.empty()) return std::nullopt;
  std::string path(STREAM_PATH);
  path.replace(path.find("{token}"), 7, token);
  StreamSpec spec;
  spec.url = host(acct, STREAM_ADDRESS) + path;
  spec.ping_text = "2";
  spec.ping_every = 10.0;
  spec.secrets = {token};
  return spec;
}

std::string Choice::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  if (text.find_first_not_of("0123456789") == std::string::npos) return "heartbeat";
  const std::string lower = to_lower(text);
  // An update about one order may carry the order's own "Invalid ..." reason
  // beside its Token field: that ends the order, never the login.
  const bool refused = lower.find("session expired") != std::string::npos ||
                       (kit::holds_any(lower, {"invalid", "expired", "unauthori"}) &&
                        kit::holds_any(lower, {"token", "session"}));
  if (refused && lower.find("orderno") == std::string::npos) return "auth_failed";
  return Json::accept(text) ? "order" : "other";
}

// ---------------------------------------------------------------- scrip master

std::vector<std::string> Choice::master_urls() const {
  static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day day = DateTime::from_timestamp(now_()).date();
  char text[16];
  std::snprintf(text, sizeof text, "%02u%s%04d", static_cast<unsigned>(day.day()),
                MONTHS[static_cast<unsigned>(day.month()) - 1].data(), static_cast<int>(day.year()));
  std::string path(MASTER_PATH);
  path.replace(path.find("{day}"), 5, text);
  return {api(MASTER_HOST, path)};
}

namespace {
// Strikes and ticks are written in the row's price unit: hundredths of a
// rupee unless PriceDivisor says another (nothing readable or 0 is 100).
const Decimal PAISE(100);

Decimal divisor_of(std::string_view cell) {
  if (cell.empty() || cell == "100") return PAISE;
  const std::optional<Decimal> d = dec(cell);
  return d && d->is_finite() && !d->is_zero() ? *d : PAISE;
}

std::string strike_over(std::string_view cell, const Decimal& divisor) {
  const std::optional<Decimal> s = dec(cell);
  return s && s->is_finite() && *s > Decimal(0) ? dec_str(*s / divisor) : std::string();
}

std::optional<Decimal> tick_over(std::string_view cell, const Decimal& divisor) {
  const std::optional<Decimal> d = dec(cell);
  if (!d || !d->is_finite() || d->is_zero()) return std::nullopt;
  return (*d / divisor).normalize();
}

// Derivatives are listed on the F&O segments only, shares (rows without an
// instrument word) everywhere else; an option names its type in its own
// column. The table reads strikes and ticks in paise: a row of another unit
// is read again.
bool more_of_master_row(const kit::MasterCells& c, kit::MasterDraft& d) {
  const bool derivative = d.exch == "NFO" || d.exch == "BFO", option = d.type == "CE" || d.type == "PE";
  if (derivative == (d.type == "EQ") || (option && c.option.empty())) return false;
  if (const Decimal divisor = divisor_of(c.extra[0]); divisor != PAISE) {
    if (option) d.strike = strike_over(c.strike, divisor);
    d.row.tick = tick_over(c.tick, divisor);
  }
  if (d.row.broker_symbol.empty()) d.row.broker_symbol = d.underlying;
  return true;
}

// A lot size read wrong trades the wrong quantity: any text but a number
// fails the whole file.
std::string lot_refusal(const kit::MasterCells&, const kit::MasterDraft& d, std::string_view, std::string_view cell) {
  return "Choice symbol list: the lot size \"" + cut_utf8(cell, 40) + "\" of " + d.underlying + " is not a number";
}

const kit::MasterFields MASTER = {
    .label = "Choice", .exchange = "Segment", .kind = "Instrument", .option = "OptionType", .series = "Series",
    .underlying = "Symbol", .expiry = "Expiry", .strike = "StrikePrice", .symbol = "SecDesc", .symbol_alt = "SecName",
    .token = "Token", .lot = "MarketLot", .tick = "PriceTick", .extra = {"PriceDivisor"},
    .exchange_of = [](const kit::MasterCells& c) { return exch_of_id(kit::whole_text(c.exchange)); },
    .kinds = kit::derivative_kinds({{"", kit::MasterKind::equity}}), .expiry_of = _expiry,
    .strike_of = [](std::string_view cell) { return strike_over(cell, PAISE); },
    .tick_of = [](std::string_view cell) { return tick_over(cell, PAISE); }, .lot_of = kit::checked_whole_cell,
    .upper_underlying = true, .needs_token = true, .refusal = lot_refusal, .more = more_of_master_row};
}  // namespace

std::vector<MasterRow> Choice::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

MasterRow Choice::symbol_for(const Instrument& inst, const Master& master) const {
  if (!SEGMENT.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange("Choice", inst.exch()));
  return BrokerDriver::symbol_for(inst, master);
}

}  // namespace executor::brokers
