#include "executor/brokers/aliceblue/aliceblue.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace aliceblue {

const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

namespace {
// The order system is Noren's, and so are its status words.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Alice Blue", .id = {"brokerOrderId"},
                                                   .status = {"orderStatus"}, .side = {"transactionType"},
                                                   .qty = {"quantity"}, .filled = {"filledQuantity"},
                                                   .avg_price = {"averageTradedPrice"}, .price = {"price"},
                                                   .tag = {"orderTag"},
                                                   .symbol = {"tradingSymbol", "formattedInstrumentName"},
                                                   .token = {"instrumentId"}, .message = {"rejectionReason"},
                                                   .statuses = &kit::noren_statuses()});

// Unix times have at least ten digits; above 10^11 they count milliseconds.
constexpr std::size_t UNIX_DIGITS = 10;
constexpr long long MILLIS_FROM = 100'000'000'000LL;
}  // namespace

std::string _expiry(std::string_view value) {
  const std::string_view v = trim_view(value);
  const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits && v.size() >= UNIX_DIGITS) {
    long long t = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
    if (ec != std::errc() || end != v.data() + v.size()) return "";
    if (t > MILLIS_FROM) t /= 1000;
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(t) + IST));
    const std::chrono::year_month_day d{days};
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return out;
  }
  return kit::read_date(v, {"%Y-%m-%d", "%d-%m-%Y", "%d-%b-%Y", "%d%b%Y", "%Y-%m-%d %H:%M:%S", "%d/%m/%Y"})
      .value_or("");
}

void register_drivers(Registrar& r) { r.add<AliceBlue>("AliceBlue"); }

}  // namespace aliceblue

using namespace aliceblue;
using kit::dec_at;
using reader::member;
using reader::Present;
using reader::text_at;
using reader::text_of;

namespace {

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Alice Blue", {API_SETTING, API}) + std::string(path);
}

// The first result record: the first item of a "result" list, or "result"
// itself when it is a map; else an empty map.
const Json& first_result(const Json& b) {
  const Json* r = member(b, "result");
  return r ? reader::first_object(*r) : reader::empty_map();
}

// The broker's error text of a failed reply.
std::string _err(const std::optional<Response>& resp) {
  return resp ? kit::error_text(*resp, {"emsg", "message"}) : "no reply";
}

bool _ok(const std::optional<Response>& resp) {
  return resp && kit::reply_is(*resp, 200, "stat", "ok", kit::Case::fold);
}

std::string exchange_of(const Order& order) { return kit::exchange_entry(EXCH, order.inst.exch(), "Alice Blue"); }

std::string instrument_id(const MasterRow& sym) {
  if (!sym.broker_token.empty()) return sym.broker_token;
  if (!sym.exch_token.empty()) return sym.exch_token;
  throw BrokerError("Alice Blue: no instrument id for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol));
}

}  // namespace

AliceBlue::AliceBlue() {
  name = "aliceblue";
  label = "Alice Blue";
  login_kind = "redirect";
  token_from_exchange = "{token}";
  cred_fields = {{"api_key", "App code", false, true, "From your own Alice Blue API app (the app code)"},
                 {"api_secret", "API secret", true, true, "The secret of that same API app"}};
  rules.supports_quote = false;
  rules.static_ip_note = "Register this machine's static public IP in your Alice Blue API app.";
  setup_steps = {"Log in to Alice Blue's developer portal (ANT) and create your own API app.",
                 "Set the app's redirect URL to the callback address shown on this screen.",
                 "Copy the app code and the API secret into the fields above.",
                 "Register this machine's static public IP in the app if Alice Blue asks for it.",
                 "Click Log in: Alice Blue's page opens, you sign in there and come back here by yourself."};
  has_stream = true;
}

// ---------------------------------------------------------------- credentials

std::string AliceBlue::_key(const Account& acct) const {
  std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError("Alice Blue: add your own app code first");
  return key;
}

Headers AliceBlue::_headers(const Account& acct) const {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kit::session_token(acct, label)}};
}

Headers AliceBlue::_read_headers(const Account& acct) const { return {_headers(acct)[1]}; }

// ---------------------------------------------------------------- login and account reads

std::optional<std::string> AliceBlue::login_url(const Account& acct, const std::string& redirect,
                                                const std::string& state) const {
  Json query = {{"appcode", _key(acct)}};
  if (!state.empty()) query["state"] = state;
  query["redirect_uri"] = redirect;
  return kit::address(acct, label, {LOGIN_PAGE_SETTING, LOGIN_PAGE}) + "?" + kit::urlencode(query);
}

std::optional<Request> AliceBlue::complete_login(const Account& acct, const Json& params) const {
  const std::string code = trim(reader::text_of(params, {"authCode", "authcode"}));
  const std::string user = trim(reader::text_of(params, {"userId", "userid"}));
  if (code.empty() || user.empty())
    throw BrokerError("Alice Blue: no authCode / userId in the redirect, start the login again");
  // The secret is hashed exactly as saved: the broker's checksum covers its
  // every byte, blanks included.
  const std::string secret = acct.creds.get("api_secret");
  if (secret.empty()) throw BrokerError("Alice Blue: add your API secret first");
  _key(acct);
  return kit::Req("POST", api(acct, "/vendor/getUserDetails"))
      .header("Content-Type", "application/json")
      .json(Json{{"checkSum", kit::sha256_hex(user + code + secret)}})
      .build();
}

TextMap AliceBlue::parse_login(const Account&, const std::optional<Response>& resp, const Json& params) const {
  const Json& b = resp ? body(*resp) : reader::empty_map();
  const bool ok = _ok(resp);
  const std::optional<std::string> session = ok ? kit::given_text(b, "userSession") : std::nullopt;
  if (!session) throw BrokerError("Alice Blue login failed: " + (ok ? std::string("no session") : _err(resp)));
  TextMap out{{"access_token", *session}};
  std::string client = kit::counted_text(b, "clientId");
  if (client.empty()) client = kit::counted_text(params, "userId");
  if (!client.empty()) out.set("client_code", client);
  return out;
}

std::optional<Request> AliceBlue::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/profile/")).headers(_headers(acct)).build();
}

TextMap AliceBlue::parse_profile(const Response& resp) const {
  const Json& b = body(resp);
  const Json& record = resp.status == 200 ? first_result(b) : reader::empty_map();
  std::string state = to_lower(text_of(b, {"status", "stat"}, Present::counting));
  if (state.empty()) state = "ok";
  if (record.empty() || state == "not_ok" || state == "error" || state == "failed")
    throw BrokerError("Alice Blue profile check failed: " + _err(resp));
  TextMap out{{"client_code", text_of(record, {"clientId", "accountId"}, Present::counting)},
              {"name", kit::counted_text(record, "clientName")}};
  if (std::string email = text_of(record, {"emailAddr", "email"}, Present::counting); !email.empty())
    out.set("email", email);
  return out;
}

awaitable<TextMap> AliceBlue::fetch_profile(Account acct, Send send) const {
  Response resp = co_await send(*profile(acct));
  TextMap out = parse_profile(resp);
  if (out.get("client_code").empty()) {
    std::string code = acct.creds.get("client_code");
    out.set("client_code", code.empty() ? acct.client_code : code);
  }
  co_return out;
}

Request AliceBlue::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/limits/")).headers(_headers(acct)).build();
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "Alice Blue", .available = {"tradingLimit"}});

Funds AliceBlue::parse_margin(const Response& resp) const {
  const Json& record = resp.status == 200 ? first_result(body(resp)) : reader::empty_map();
  if (record.empty()) throw BrokerError("Alice Blue funds check failed: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, record);
}

// ---------------------------------------------------------------- orders

Request AliceBlue::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json item = Json::object();
  item["exchange"] = exchange_of(order);
  item["instrumentId"] = instrument_id(sym);
  item["transactionType"] = order.side == Side::buy ? "BUY" : "SELL";
  item["quantity"] = order.qty;
  item["product"] = product(order, "INTRADAY", "LONGTERM");
  item["orderComplexity"] = "REGULAR";
  item["orderType"] = "LIMIT";
  item["validity"] = order.validity;
  item["price"] = kit::price_text(order.price);
  item["slTriggerPrice"] = "0";
  item["disclosedQuantity"] = 0;
  item["orderTag"] = make_tag(order.tag);
  return kit::Req("POST", api(acct, "/orders/placeorder")).headers(_headers(acct)).json(Json::array({std::move(item)}));
}

Request AliceBlue::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                          const MasterRow&, std::int64_t qty, const Decimal& price) const {
  // The modification's disclosed quantity is text, unlike the placement's
  // number: each as the broker's API takes it.
  Json change = {{"brokerOrderId", broker_order_id}, {"quantity", qty},       {"orderType", "LIMIT"},
                 {"slTriggerPrice", "0"},            {"price", kit::price_text(price)}, {"validity", order.validity},
                 {"disclosedQuantity", "0"}};
  return kit::Req("POST", api(acct, "/orders/modify")).headers(_headers(acct)).json(std::move(change));
}

Request AliceBlue::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                          const MasterRow&) const {
  Headers headers = _headers(acct);
  return kit::Req("POST", api(acct, "/orders/cancel")).headers(headers).json(Json{{"brokerOrderId", broker_order_id}});
}

OrderAck AliceBlue::_ack(const Response& resp, bool need_id) const {
  const Json& b = body(resp);
  const Json& record = first_result(b);
  const std::string id = kit::counted_text(record, "brokerOrderId");
  const bool accepted = (resp.status == 200 || resp.status == 201) && reader::text_at(b, "status") == "Ok" &&
                        (!id.empty() || !need_id);
  if (accepted) return OrderAck{true, id.empty() ? std::nullopt : std::optional(id), "", false};
  std::string why = text_of(b, {"message", "emsg"}, Present::counting);
  if (why.empty()) why = text_of(record, {"message", "rejectionReason"}, Present::counting);
  if (why.empty()) why = resp.text.empty() ? "HTTP " + std::to_string(resp.status) : cut_utf8(resp.text, 200);
  return kit::ack_rejected(why);
}

OrderAck AliceBlue::parse_place(const Response& resp) const { return _ack(resp, true); }
OrderAck AliceBlue::parse_modify(const Response& resp) const { return _ack(resp, false); }
OrderAck AliceBlue::parse_cancel(const Response& resp) const { return _ack(resp, false); }

awaitable<OrderAck> AliceBlue::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  Request req = place(acct, order, sym);
  Response resp = co_await send(std::move(req));
  co_return kit::place_outcome(parse_place(resp), resp, _ack(resp, false).ok, label);
}

// ---------------------------------------------------------------- book and positions

Request AliceBlue::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/orders/book")).headers(_read_headers(acct));
}

Request AliceBlue::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/positions")).headers(_read_headers(acct));
}

// A reply that is not the broker's JSON (an HTML page, a proxy's text), or
// whose result is neither a list nor absent, is no book: read as empty it
// would tell the engine that every working order is gone.
const Json& AliceBlue::_rows(const Response& resp, const std::string& what) const {
  static const Json none = Json::array();
  const std::string state = to_lower(trim(reader::text_at(body(resp), "status")));
  if (resp.status != 200 || state == "not_ok" || state == "error" || state == "failed")
    throw BrokerError("Alice Blue: " + _err(resp));
  const BrokerError unreadable("Alice Blue: " + what + " could not be read (HTTP " + std::to_string(resp.status) + ")");
  if (!resp.json || !(resp.json->is_object() || resp.json->is_array())) throw unreadable;
  if (resp.json->is_array()) return *resp.json;
  const Json* rows = member(*resp.json, "result");
  if (!rows || rows->is_null()) return none;
  if (!rows->is_array()) throw unreadable;
  return *rows;
}

std::vector<OrderState> AliceBlue::parse_order_book(const Response& resp) const {
  return kit::book(BOOK_FIELDS, _rows(resp, "order book"));
}

// A position carried long counts as bought today, one carried short as sold
// today, both at the overnight price.
static const kit::PositionFields POSITION_FIELDS = {
    .label = "Alice Blue", .symbol = {"tradingSymbol", "formattedInstrumentName"}, .product = {"product"},
    .token = {"instrumentId"}, .pnl = {"pnl"}, .exch = {"exchange"}, .bought = {"dayBuyQuantity"},
    .sold = {"daySellQuantity"}, .bought_value = {"dayBuyValue"}, .sold_value = {"daySellValue"},
    .carried = {"overnightQuantity"}, .carried_rate = {"overnightPrice"}};

std::vector<Position> AliceBlue::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, _rows(resp, "positions"));
}

// ---------------------------------------------------------------- order stream

std::string AliceBlue::_stream_client_id(const Account& acct) const {
  std::string id = trim(acct.client_code);
  return id.empty() ? trim(acct.creds.get("client_code")) : id;
}

Request AliceBlue::ws_token_request(const Account& acct) const {
  return kit::Req("GET", kit::address(acct, "Alice Blue", {WS_TOKEN_SETTING, WS_TOKEN}))
      .header("Authorization", "Bearer " + acct.creds.get("access_token"));
}

std::string AliceBlue::parse_ws_token(const Response& resp) const {
  if (resp.status == 401 || resp.status == 403) throw BrokerError("Alice Blue: the session has expired, log in again");
  const Json& b = body(resp);
  const Json* token = resp.status == 200 ? member(first_result(b), "orderToken") : nullptr;
  const std::string word = to_lower(trim(reader::text_of(b, {"status", "stat"})));
  if (word != "ok" || reader::blank(token))
    throw BrokerError("Alice Blue: could not open the order-update stream (" + _err(resp) + ")");
  return reader::text(*token);
}

awaitable<std::optional<StreamSpec>> AliceBlue::fetch_stream_spec(Account acct, Send send) const {
  const std::string access = acct.creds.get("access_token");
  const std::string client = _stream_client_id(acct);
  if (access.empty() || client.empty()) co_return std::nullopt;
  Response resp = co_await send(ws_token_request(acct));
  const std::string token = parse_ws_token(resp);
  StreamSpec spec;
  spec.url = kit::address(acct, label, {WS_URL_SETTING, WS_URL});
  spec.on_open = {dumps(Json{{"orderToken", token}, {"userId", client}})};
  spec.ping_text = dumps(Json{{"heartbeat", "h"}, {"userId", client}});
  spec.ping_every = 30.0;
  spec.secrets = {access, token};
  co_return spec;
}

// The broker's order updates carry its "NorenOrdNo"; everything else on the
// socket only shows that it is alive.
std::string AliceBlue::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  return to_lower(kit::stream_text(message)).find("norenordno") != std::string::npos ? "order" : "heartbeat";
}

// ---------------------------------------------------------------- contract master

std::vector<std::string> AliceBlue::master_urls() const {
  std::vector<std::string> out;
  for (std::string_view exch : {"NFO", "BFO"}) {
    std::string url(MASTER);
    url.replace(url.find("{exch}"), 6, exch);
    out.push_back(std::move(url));
  }
  return out;
}

namespace {
std::optional<Decimal> positive_tick(std::string_view cell) {
  auto d = dec(cell);
  return d && d->is_finite() && *d > Decimal(0) ? d : std::nullopt;
}

// The version 2 files name BSE's derivatives by short codes (index and stock
// options and futures) where NSE's file keeps the long names; an option's
// call or put is its option type column. The underlying is the "Symbol",
// which also stands in for a missing trading symbol.
const kit::MasterFields MASTER_FIELDS = {
    .label = "Alice Blue", .exchange = "Exch", .kind = "Instrument Type", .option = "Option Type",
    .underlying = "Symbol", .expiry = "Expiry Date", .strike = "Strike Price", .symbol = "Trading Symbol",
    .symbol_alt = "Symbol", .token = "Token", .lot = "Lot Size", .tick = "Tick Size",
    .kinds = kit::bse_derivative_kinds(), .expiry_of = _expiry, .tick_of = positive_tick, .needs_token = true};
}  // namespace

std::vector<MasterRow> AliceBlue::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER_FIELDS, content);
}

}  // namespace executor::brokers
