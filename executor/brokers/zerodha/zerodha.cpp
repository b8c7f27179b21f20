#include "executor/brokers/zerodha/zerodha.h"

#include <unordered_map>

#include "executor/core/signing.h"
#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/nse.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace zerodha {

const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

namespace {
// Kite's status words are the common order system's. The exchange token is read by hand: it may stand under three keys.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Zerodha", .id = {"order_id"}, .status = {"status"},
                                                   .side = {"transaction_type"}, .qty = {"quantity"},
                                                   .filled = {"filled_quantity"}, .avg_price = {"average_price"},
                                                   .price = {"price"}, .tag = {"tag"}, .symbol = {"tradingsymbol"},
                                                   .message = {"status_message"}, .exch = {"exchange"},
                                                   .statuses = &kit::oms_statuses(), .say = kit::Say::always});

const kit::PositionFields POSITION_FIELDS = {.label = "Zerodha", .symbol = {"tradingsymbol"}, .net = {"quantity"},
                                             .avg_price = {"average_price"}, .product = {"product"}, .pnl = {"pnl"},
                                             .exch = {"exchange"}};
}  // namespace

std::string trading_symbol(const Instrument& inst) { return kit::trading_symbol(inst); }

void register_drivers(Registrar& r) { r.add<Zerodha>("Zerodha"); }

}  // namespace zerodha

using namespace zerodha;
using reader::member;
using reader::object_at;
using reader::text_or_empty;
using reader::text_at;
using kit::dec_at;
using kit::price_at;

namespace {

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Zerodha", {API_SETTING, API}) + std::string(path);
}

// An exchange token: missing, empty and zero mean none.
std::optional<std::string> token_of(const Json* v) {
  if (reader::blank(v)) return std::nullopt;
  auto d = dec(*v);
  if (d && d->is_zero()) return std::nullopt;
  return reader::text(*v);
}

// The token that finds the row's instrument in the symbol master: the
// exchange's token where the row names it (`token` in older position
// replies), else Kite's own `instrument_token`, which the master keeps as the
// broker token. Order rows of Kite's published replies carry only the latter.
// One pass over the row's members finds all three: a book row has some
// thirty, and a lookup per key would walk them three times.
std::optional<std::string> row_token(const Json& row) {
  static constexpr std::string_view KEYS[] = {"exchange_token", "token", "instrument_token"};
  const Json* found[std::size(KEYS)] = {};
  if (row.is_object())
    for (auto it = row.begin(); it != row.end(); ++it)
      for (size_t i = 0; i < std::size(KEYS); ++i)
        if (it.key() == KEYS[i]) found[i] = &it.value();
  for (const Json* v : found)
    if (auto t = token_of(v)) return t;
  return std::nullopt;
}

}  // namespace

Zerodha::Zerodha() {
  const std::string site(DEVELOPER_SITE);
  name = "zerodha";
  daily_reset = DailyReset{6, 0};
  label = "Zerodha";
  single_session = true;
  stream_refused_hint = "Kite allows its websocket only for paid Kite Connect apps, not the free Personal one";
  postback = true;
  postback_where = site + " \u2192 your app \u2192 Postback URL";
  postback_note =
      "Kite's free Personal plan has no live order websocket, so this is how the executor hears about each fill at "
      "once. On a paid Kite Connect plan it is optional (the websocket is used).";
  postback_needed =
      "Your Kite Connect app is on the free Personal plan, which has no live order websocket (Kite refused it while "
      "the rest of your login works).";
  login_kind = "redirect";
  cred_fields = {{"api_key", "API key", false, true, "From " + site + ", your own Kite Connect app"},
                 {"api_secret", "API secret", true, true, ""}};
  rules.static_ip_note = "Register this machine's static IP in your Kite Connect app profile.";
  setup_steps = {
      "Sign in at " + site + " with your Zerodha account and create a new Kite Connect app.",
      "In the app, set the Redirect URL to the callback address shown on this screen.",
      "Set the app's Postback URL to the postback address shown on this screen (on the free Personal plan this is "
      "the only way Kite tells the executor about fills at once).",
      "Add this machine's static public IP to the app's IP whitelist (Kite needs it for placing orders).",
      "Copy the app's API key and API secret into the fields here, then save and log in."};
  has_stream = true;
}

// ---------------------------------------------------------------- login and profile

Headers Zerodha::_headers(const Account& acct) const {
  const std::string token = kit::session_token(acct, label);
  return {{"X-Kite-Version", "3"}, {"Authorization", "token " + acct.creds.get("api_key") + ":" + token}};
}

std::optional<std::string> Zerodha::login_url(const Account& acct, const std::string&, const std::string& state) const {
  Json query = {{"v", "3"}, {"api_key", acct.creds.get("api_key")}};
  if (!state.empty()) query["redirect_params"] = kit::urlencode(Json{{"state", state}});
  return kit::address(acct, label, {LOGIN_PAGE_SETTING, LOGIN_PAGE}) + "?" + kit::urlencode(query);
}

std::optional<Request> Zerodha::complete_login(const Account& acct, const Json& params) const {
  std::string status = text_at(params, "status");
  if (!status.empty() && status != "success") throw BrokerError("Zerodha login was not completed, start it again");
  std::string request_token = text_at(params, "request_token");
  if (request_token.empty()) throw BrokerError("Zerodha: no request_token in the redirect");
  std::string key = acct.creds.get("api_key");
  std::string checksum = kit::sha256_hex(key + request_token + acct.creds.get("api_secret"));
  return kit::Req("POST", api(acct, "/session/token"))
      .header("X-Kite-Version", "3")
      .form(Json{{"api_key", key}, {"request_token", request_token}, {"checksum", checksum}})
      .build();
}

TextMap Zerodha::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  const Json& b = resp ? body(*resp) : reader::empty_map();
  std::string token = text_at(object_at(b, "data"), "access_token");
  if (!token.empty()) return TextMap{{"access_token", token}};
  std::string message = text_at(b, "message");
  throw BrokerError("Zerodha login failed: " + (message.empty() ? std::string("no access token") : message));
}

std::optional<Request> Zerodha::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/user/profile")).headers(_headers(acct)).build();
}

TextMap Zerodha::parse_profile(const Response& resp) const {
  const Json& data = object_at(body(resp), "data");
  std::string user_id = text_at(data, "user_id");
  if (!kit::reply_is(resp, 200, "status", "success", kit::Case::exact) || user_id.empty())
    throw BrokerError("Zerodha profile: " + kit::error_text(resp, {"message"}));
  TextMap out{{"client_code", user_id}, {"name", text_at(data, "user_name")}};
  if (std::string email = text_at(data, "email"); !email.empty()) out.set("email", email);
  return out;
}

// ---------------------------------------------------------------- orders

Request Zerodha::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  auto exch = EXCH.find(order.inst.exch());
  if (exch == EXCH.end()) throw BrokerError("Zerodha: Kite has no exchange " + order.inst.exch());
  Json form = {{"tradingsymbol", sym.broker_symbol},
               {"exchange", exch->second},
               {"transaction_type", order.side == Side::buy ? "BUY" : "SELL"},
               {"order_type", "LIMIT"},
               {"product", product(order, "MIS", order.inst.type() == "EQ" ? "CNC" : "NRML")},
               {"quantity", order.qty},
               {"price", dec_str(order.price)},
               {"trigger_price", "0"},
               {"disclosed_quantity", "0"},
               {"validity", order.validity},
               {"tag", make_tag(order.tag)}};
  return kit::Req("POST", api(acct, "/orders/regular")).form(std::move(form)).headers(_headers(acct)).build();
}

// The id goes in as one path segment, so no id can change the path.
Request Zerodha::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                        const MasterRow&, std::int64_t qty, const Decimal& price) const {
  Json form = {{"order_type", "LIMIT"},    {"validity", order.validity}, {"quantity", qty},
               {"price", dec_str(price)}, {"trigger_price", "0"},       {"disclosed_quantity", "0"}};
  return kit::Req("PUT", api(acct, "/orders/regular/" + kit::quote(broker_order_id, "")))
      .form(std::move(form))
      .headers(_headers(acct))
      .build();
}

Request Zerodha::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                        const MasterRow&) const {
  return kit::Req("DELETE", api(acct, "/orders/regular/" + kit::quote(broker_order_id, "")))
      .headers(_headers(acct))
      .build();
}

OrderAck Zerodha::parse_place(const Response& resp) const {
  if (kit::reply_is(resp, 200, "status", "success", kit::Case::exact))
    return kit::ack_ok(text_at(object_at(body(resp), "data"), "order_id"));
  return kit::ack_rejected(kit::error_text(resp, {"message"}));
}

// ---------------------------------------------------------------- book and positions

Request Zerodha::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/orders")).headers(_headers(acct)).build();
}

std::vector<OrderState> Zerodha::parse_order_book(const Response& resp) const {
  const std::string what = "order book";
  const Json& rows = kit::rows_at(kit::read_success(resp, label, what), "data", label, what);
  return kit::book(BOOK_FIELDS, rows, [](OrderState& s, const Json& r) { s.exch_token = row_token(r); });
}

Request Zerodha::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/portfolio/positions")).headers(_headers(acct)).build();
}

std::vector<Position> Zerodha::parse_positions(const Response& resp) const {
  const std::string what = "positions";
  const Json& rows = kit::rows_at(object_at(kit::read_success(resp, label, what), "data"), "net", label, what);
  return kit::positions(POSITION_FIELDS, rows, [](Position& p, const Json& r) { p.exch_token = row_token(r); });
}

// ---------------------------------------------------------------- funds and quotes

Request Zerodha::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/user/margins")).headers(_headers(acct)).build();
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds(
    {.label = "Zerodha", .available = {"net", "available/live_balance"}, .used = {"utilised/debits"}});

Funds Zerodha::parse_margin(const Response& resp) const {
  return kit::funds(FUNDS_FIELDS, object_at(object_at(body(resp), "data"), "equity"));
}

namespace {
// "NFO:NIFTY25JAN23500CE": the row's exchange, then its trading symbol.
std::string kite_key(const MasterRow& row) {
  return row.inst_key.substr(0, row.inst_key.find('|')) + ":" + row.broker_symbol;
}

std::optional<Decimal> best_price(const Json& depth, std::string_view side) {
  return price_at(reader::first_object(reader::list_at(depth, side)), "price");
}
}  // namespace

std::optional<Request> Zerodha::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  Json keys = Json::array();
  for (const MasterRow& r : rows) keys.push_back(kite_key(r));
  return kit::Req("GET", api(acct, "/quote")).headers(_headers(acct)).param("i", std::move(keys)).build();
}

std::map<std::string, Quote> Zerodha::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  const Json& data = object_at(body(resp), "data");
  std::map<std::string, Quote> out;
  for (const MasterRow& row : rows) {
    const Json* entry = member(data, kite_key(row));
    if (!entry || !entry->is_object() || entry->empty()) continue;
    const Json& depth = object_at(*entry, "depth");
    Quote q;
    q.bid = best_price(depth, "buy");
    q.ask = best_price(depth, "sell");
    q.ltp = dec_at(*entry, "last_price");
    if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
    out[row.inst_key] = q;
  }
  return out;
}

// ---------------------------------------------------------------- order updates

std::optional<StreamSpec> Zerodha::stream_spec(const Account& acct) const {
  std::string token = acct.creds.get("access_token");
  std::string key = trim(acct.creds.get("api_key"));
  if (token.empty() || key.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {STREAM_SETTING, STREAM}) + "?" +
             kit::urlencode(Json{{"api_key", key}, {"access_token", token}});
  spec.secrets = {token, key};
  return spec;
}

std::string Zerodha::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string* text = message ? std::get_if<std::string>(&*message) : nullptr;
  if (!text) return "heartbeat";
  Json msg = loads_or_discarded(*text);
  if (msg.is_discarded()) return trim_view(*text).empty() ? "heartbeat" : "other";
  if (!msg.is_object()) return "other";
  std::string type = to_lower(text_at(msg, "type"));
  if (type == "error") {
    std::string why = to_lower(reader::text_of(msg, {"data", "message"}));
    return kit::holds_any(why, {"token", "session", "api_key", "api key", "auth"}) ? "auth_failed" : "other";
  }
  if (type == "message" || type == "instruments_meta" || type == "app_code") return "heartbeat";
  return "order";
}

std::string Zerodha::postback_check(const Account& acct, const Json& payload) const {
  std::string secret = trim(acct.creds.get("api_secret"));
  if (secret.empty()) return "no API secret saved for this account";
  std::string expected = kit::sha256_hex(text_at(payload, "order_id") + text_at(payload, "order_timestamp") + secret);
  return equal_ct(expected, text_at(payload, "checksum")) ? "" : "checksum does not match";
}

// ---------------------------------------------------------------- instrument master

std::vector<std::string> Zerodha::master_urls() const {
  return {std::string(API) + "/instruments/NFO", std::string(API) + "/instruments/BFO"};
}

namespace {

// A whole number of lots; absent for anything else (7.5, 1e30, "lot").
std::optional<std::int64_t> whole(std::string_view cell) {
  if (cell.empty()) return 0;
  auto d = Decimal::parse(cell);
  if (!d || !d->is_finite() || *d != d->to_integral() || d->abs() > Decimal(INT64_MAX)) return std::nullopt;
  return d->to_int64();
}

// Kite's published dump leaves `name` empty on derivative rows; the trading
// symbol still begins with the underlying.
bool underlying_from_symbol(const kit::MasterCells& c, kit::MasterDraft& d) {
  if (d.underlying.empty()) d.underlying = kit::underlying(c.symbol, d.type, d.expiry, d.strike);
  return true;
}

const kit::MasterFields MASTER = {
    .label = "Zerodha", .exchange = "exchange", .kind = "instrument_type", .underlying = "name", .expiry = "expiry",
    .strike = "strike", .symbol = "tradingsymbol", .token = "instrument_token", .exch_token = "exchange_token",
    .lot = "lot_size", .tick = "tick_size",
    .exchange_of = [](const kit::MasterCells& c) { return std::string(c.exchange); }, .lot_of = whole,
    .unreadable = "is not a whole number", .keeps_all = true, .required = "tradingsymbol",
    .more = underlying_from_symbol};
}  // namespace

std::vector<MasterRow> Zerodha::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

MasterRow Zerodha::symbol_for(const Instrument& inst, const Master& master) const {
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  return MasterRow{inst.key(), trading_symbol(inst), "", inst.exch_token().value_or(""), 0, std::nullopt, 0};
}

}  // namespace executor::brokers
