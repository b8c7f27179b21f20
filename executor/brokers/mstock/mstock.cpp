#include "executor/brokers/mstock/mstock.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/nse.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/session_words.h"
#include "executor/core/decimal.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

namespace mstock {

const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

std::string trading_symbol(const Instrument& inst) {
  if (inst.type() == "EQ" || !inst.expiry() || inst.expiry()->empty())
    return to_upper(inst.symbol()) + (inst.exch() == "NSE" ? "-EQ" : "");
  return kit::trading_symbol(inst);
}

void register_drivers(Registrar& r) { r.add<MStock>("MStock"); }

}  // namespace mstock

using namespace mstock;
using reader::member;
using reader::object_at;
using reader::text_or_empty;

namespace {

const std::string LOGIN = std::string(API) + "/connect/login";
const std::string TOKEN = std::string(API) + "/session/token";
const std::string TOKEN_TOTP = std::string(API) + "/session/verifytotp";
const std::string FUNDS = std::string(API) + "/user/fundsummary";
const std::string ORDERS = std::string(API) + "/orders/regular";
const std::string ORDER_BOOK = std::string(API) + "/orders";
const std::string POSITIONS = std::string(API) + "/portfolio/positions";
const std::string MASTER_URL = std::string(API) + "/instruments/OpenAPIScripMaster";

// The broker's order status words, trimmed and compared without case; every
// other word is "pending".
const kit::StatusWords STATUS = {{"traded", BrokerStatus::complete},        {"trade confirmed", BrokerStatus::complete},
                                 {"complete", BrokerStatus::complete},      {"rejected", BrokerStatus::rejected},
                                 {"cancelled", BrokerStatus::cancelled},    {"o-cancelled", BrokerStatus::cancelled},
                                 {"pending", BrokerStatus::open},           {"o-pending", BrokerStatus::open},
                                 {"modified", BrokerStatus::open},          {"o-modified", BrokerStatus::open},
                                 {"part-traded", BrokerStatus::open},       {"trigger pending", BrokerStatus::open}};

// Book rows are SmartAPI's, sent alone or inside a "packet"; the status
// word stands under "orderstatus", or "status" where that is blank.
const kit::BookFields& BOOK_FIELDS =
    kit::smartapi_book("m.Stock", {"orderstatus", "status"}, STATUS, kit::Say::when_closed,
                       {.within = "packet", .skip_without_id = true});

// A row without a net quantity nets the day's and the carried ones; a
// long position's average is the buys', a short one's the sells' (0 is none).
const kit::PositionFields POSITION_FIELDS = {.label = "m.Stock", .symbol = {"tradingsymbol", "symbolname"},
                                             .net = {"netqty"}, .product = {"producttype"}, .token = {"symboltoken"},
                                             .exch = {"exchange"}, .bought = {"buyqty"}, .bought_carried = {"cfbuyqty"},
                                             .sold = {"sellqty"}, .sold_carried = {"cfsellqty"}, .within = "packet",
                                             .buy_avg = {"buyavgprice", {}, kit::As::price},
                                             .sell_avg = {"sellavgprice", {}, kit::As::price}};

std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The reply's object: its body, or the first item of a list body.
const Json& _first(const Response& resp) {
  static const Json empty = Json::object();
  if (!resp.json) return empty;
  const Json& v = resp.json->is_array() && !resp.json->empty() ? resp.json->front() : *resp.json;
  return v.is_object() ? v : empty;
}

// The envelope's success flag: true, or a text that reads "true" or
// "success" in any case.
bool success_flag(const Json& obj) {
  const Json* s = member(obj, "status");
  if (!s) return false;
  if (s->is_boolean()) return s->get<bool>();
  if (!s->is_string()) return false;
  const std::string& word = s->get_ref<const std::string&>();
  return iequals(word, "true") || iequals(word, "success");
}

bool _ok(const Response& resp) { return resp.status == 200 && success_flag(body(resp)); }

std::string _err(const Response& resp) { return kit::error_text(resp, {"message"}, {"errorcode", "error_code"}); }

// The error text of the first object of a list reply.
std::string first_err(const Response& resp) {
  return _err(Response{resp.status, _first(resp), resp.text, resp.headers});
}

std::string exchange_of(std::string_view exch) { return kit::exchange_entry(EXCH, exch, "m.Stock"); }

std::string _token(const MasterRow& sym) {
  const std::string& token = sym.broker_token.empty() ? sym.exch_token : sym.broker_token;
  if (token.empty())
    throw BrokerError("m.Stock: no symbol token for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol) +
                      " (needs today's symbol list or the alert's exchange token)");
  return token;
}

std::string _product(const Order& order) {
  return BrokerDriver::product(order, "INTRADAY", order.inst.type() == "EQ" ? "DELIVERY" : "CARRYFORWARD");
}

// An order reply the broker took: HTTP 200 or 201, a success flag and no
// error code.
bool accepted(const Response& resp) {
  const Json& obj = _first(resp);
  return (resp.status == 200 || resp.status == 201) && success_flag(obj) && !reader::counts(member(obj, "errorcode"));
}

// The order number of a risk-check refusal: "RMS:<six or more digits>:"
// after white space at the start of the message.
std::optional<std::string> rms_order_id(std::string_view message) {
  message = trim_start_view(message);
  if (!message.starts_with("RMS:")) return std::nullopt;
  message.remove_prefix(4);
  const std::size_t digits = std::find_if(message.begin(), message.end(), [](char c) { return c < '0' || c > '9'; }) -
                             message.begin();
  if (digits < 6 || digits >= message.size() || message[digits] != ':') return std::nullopt;
  return std::string(message.substr(0, digits));
}

// The rows of a book read. A read that failed is no empty book: it raises,
// in the contract's session sentence when the broker speaks of the login.
const Json& book_rows(const Response& resp, const std::string& what) {
  static const Json none = Json::array();
  const Json& obj = _first(resp);
  if (resp.status != 200 || !success_flag(obj)) {
    const std::string why = first_err(resp);
    if (speaks_of_session(why)) throw BrokerError("m.Stock: " + what + " refused (session expired): log in again");
    throw BrokerError("m.Stock: " + what + " could not be read (HTTP " + std::to_string(resp.status) + "): " + why);
  }
  const Json* rows = member(obj, "data");
  return rows && rows->is_array() ? *rows : none;
}

// Book reads fail whole, in a sentence of the broker's, on a quantity that
// is no number.
template <typename F>
auto whole_read(const std::string& what, F&& read) {
  try {
    return read();
  } catch (const kit::Unreadable& e) {
    throw BrokerError("m.Stock: " + what + " could not be read (" + e.detail() + ")");
  }
}

NeedInput otp_question() {
  return NeedInput("Enter the OTP sent to your phone", {TextMap{{"name", "otp"}, {"label", "OTP"}}},
                   TextMap{{"step", "otp"}});
}

}  // namespace

MStock::MStock(TimeSource wall) : wall_(std::move(wall)) {
  const std::string site(WEB_SITE);
  name = "mstock";
  label = "m.Stock";
  login_kind = "password_otp";
  orders_supported = true;
  token_from_exchange = "{token}";
  has_stream = true;
  cred_fields = {{"api_key", "API key", false, true, "From " + site + ", your own Trading API app"},
                 {"password", "Login password", true, true, "Your m.Stock login password"},
                 {"totp_secret", "TOTP secret", true, false,
                  "Optional: if you use an authenticator app for m.Stock, paste its key (the text under the QR code) "
                  "and no OTP is asked at login"}};
  login_inputs = {{"totp", "6-digit TOTP code", false, false,
                   "Only if you use an authenticator app and saved no TOTP secret; otherwise m.Stock sends an OTP and "
                   "you are asked for it"}};
  login_methods = totp_methods({"api_key", "password"}, "m.Stock");
  LoginMethod otp;
  otp.id = "otp";
  otp.label = "OTP by SMS";
  otp.fields = {"api_key", "password"};
  otp.help = "m.Stock sends an OTP to your phone at each login and you type it here. Use this if you have not turned "
             "on TOTP at " + site + ".";
  login_methods.push_back(std::move(otp));
  rules.tag_max = 19;
  rules.supports_quote = false;
  rules.static_ip_note = "Register this machine's static public IP in your m.Stock API app.";
  setup_steps = {"Log in to m.Stock on the web (" + site + ") and open the Trading API page.",
                 "Create your own API app (Type B) and copy its API key into the field above.",
                 "If the app asks for a redirect or callback URL, paste the callback address shown on this screen.",
                 "Register this machine's static public IP in the app if m.Stock asks for it.",
                 "At each login, type the OTP m.Stock sends you, or save your authenticator TOTP secret to skip it."};
}

// ---------------------------------------------------------------- headers and login

std::string MStock::_key(const Account& acct) {
  std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError("m.Stock: add your API key first");
  return key;
}

Headers MStock::_headers(const Account& acct) const {
  return {{"X-Mirae-Version", "1"},
          {"Authorization", "Bearer " + kit::session_token(acct, label)},
          {"X-PrivateKey", _key(acct)}};
}

LoginMethod MStock::guess_method(const TextMap& creds) const {
  return trim(creds.get("totp_secret")).empty() ? login_methods.at(2) : login_methods.at(0);
}

Request MStock::_login_request(const Account& acct) const {
  const std::string client =
      to_upper(trim(acct.client_code.empty() ? acct.creds.get("client_code") : acct.client_code));
  const std::string password = acct.creds.get("password");
  if (client.empty() || password.empty()) throw BrokerError("m.Stock: add your client code and password first");
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, LOGIN))
      .header("X-Mirae-Version", "1")
      .header("Content-Type", "application/json")
      .json(Json{{"clientcode", client}, {"password", password}, {"totp", ""}, {"state", ""}});
}

Request MStock::_token_request(const Account& acct, const std::string& login_token, const std::string& otp,
                               bool totp) const {
  kit::Req req("POST", kit::under(acct, label, {API_SETTING, API}, totp ? TOKEN_TOTP : TOKEN));
  req.header("X-Mirae-Version", "1").header("Content-Type", "application/json").header("X-PrivateKey", _key(acct));
  return req.json(Json{{"refreshToken", login_token}, {totp ? "totp" : "otp", otp}});
}

std::string MStock::_totp_now(const Account& acct, const Json& params) const {
  std::string typed = without_spaces(trim(text_or_empty(member(params, "totp"))));
  if (!typed.empty()) return typed;
  std::string secret = to_upper(without_spaces(acct.creds.get("totp_secret")));
  if (secret.empty()) return "";
  // The generator's own complaint names nothing the user can act on.
  std::optional<std::string> code = totp_code(std::move(secret), static_cast<std::time_t>(wall_()));
  if (!code) throw BrokerError("m.Stock: the TOTP secret is not valid, copy it again");
  return *code;
}

awaitable<TextMap> MStock::login(Account acct, Json params, Send send) const {
  _key(acct);
  const double now = wall_();
  std::erase_if(_pending, [now](const auto& entry) { return now - entry.second.second >= PENDING_S; });
  const Json* state = member(params, "_state");
  const bool otp_step = state && state->is_object() && text_or_empty(member(*state, "step")) == "otp";

  if (otp_step) {
    const std::string otp = without_spaces(trim(text_or_empty(member(params, "otp"))));
    if (otp.empty()) throw otp_question();
    // Consumed before the call: a refused OTP starts again from the password.
    auto entry = _pending.find(acct.account_ref);
    if (entry == _pending.end()) throw BrokerError("m.Stock: this OTP login has expired. Start the login again.");
    const std::string login_token = std::move(entry->second.first);
    _pending.erase(entry);
    Response resp = co_await send(_token_request(acct, login_token, otp, false));
    co_return _finish(acct, resp);
  }

  Response resp = co_await send(_login_request(acct));
  if (!_ok(resp)) throw BrokerError("m.Stock login failed: " + _err(resp));
  const std::string login_token = text_or_empty(member(object_at(body(resp), "data"), "refreshToken"));
  if (login_token.empty()) throw BrokerError("m.Stock login failed: no login token in the reply");
  if (const std::string code = _totp_now(acct, params); !code.empty()) {
    Response token = co_await send(_token_request(acct, login_token, code, true));
    co_return _finish(acct, token);
  }
  _pending[acct.account_ref] = std::make_pair(login_token, now);
  throw otp_question();
}

TextMap MStock::_finish(const Account&, const Response& resp) const {
  const Json& data = object_at(body(resp), "data");
  const bool ok = _ok(resp);
  const std::string token = ok ? text_or_empty(member(data, "jwtToken")) : "";
  if (token.empty()) throw BrokerError("m.Stock login failed: " + (ok ? std::string("no access token") : _err(resp)));
  TextMap out{{"access_token", token}};
  if (std::string v = text_or_empty(member(data, "refreshToken")); !v.empty()) out.set("refresh_token", v);
  if (std::string v = text_or_empty(member(data, "feedToken")); !v.empty()) out.set("feed_token", v);
  const TextMap profile = parse_profile(resp);
  if (std::string v = profile.get("client_code"); !v.empty()) out.set("client_code", v);
  if (std::string v = profile.get("name"); !v.empty()) out.set("client_name", v);
  return out;
}

TextMap MStock::parse_profile(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError("m.Stock profile check failed: " + _err(resp));
  const Json& data = object_at(body(resp), "data");
  return {{"client_code", reader::text_of(data, {"ClientId", "clientcode", "ClientCode", "UserId"})},
          {"name", reader::text_of(data, {"ClientName", "clientName"})}};
}

awaitable<TextMap> MStock::fetch_profile(Account acct, Send) const {
  kit::session_token(acct, label);
  std::string client = acct.creds.get("client_code");
  if (client.empty()) client = acct.client_code;
  co_return TextMap{{"client_code", client}, {"name", acct.creds.get("client_name")}};
}

// ---------------------------------------------------------------- funds

Request MStock::margin(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, FUNDS)).headers(_headers(acct));
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "m.Stock", .available = {"AVAILABLE_BALANCE"}});

Funds MStock::parse_margin(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError("m.Stock funds check failed: " + _err(resp));
  const Json* data = member(body(resp), "data");
  const Json& row = data && data->is_array() && !data->empty() && data->front().is_object() ? data->front()
                                                                                           : reader::empty_map();
  return kit::funds(FUNDS_FIELDS, row);
}

// ---------------------------------------------------------------- orders

namespace {
Headers order_headers(const Headers& session) {
  auto value = [&](std::string_view name) { return find_header(session, name).value_or(""); };
  return {{"X-Mirae-Version", value("X-Mirae-Version")},
          {"Content-Type", "Application/json"},
          {"Authorization", value("Authorization")},
          {"X-PrivateKey", value("X-PrivateKey")}};
}
}  // namespace

Request MStock::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json b = {{"variety", "NORMAL"},
            {"tradingsymbol", sym.broker_symbol},
            {"symboltoken", _token(sym)},
            {"exchange", exchange_of(order.inst.exch())},
            {"transactiontype", order.side == Side::buy ? "BUY" : "SELL"},
            {"ordertype", "LIMIT"},
            {"quantity", std::to_string(order.qty)},
            {"producttype", _product(order)},
            {"price", kit::price_text(order.price)},
            {"triggerprice", "0.0"},
            {"disclosedquantity", "0"},
            {"duration", order.validity},
            {"ordertag", make_tag(order.tag)}};
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDERS))
      .headers(order_headers(_headers(acct)))
      .json(std::move(b));
}

Request MStock::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                       const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  Json b = {{"variety", "NORMAL"},
            {"tradingsymbol", sym.broker_symbol},
            {"symboltoken", _token(sym)},
            {"exchange", exchange_of(order.inst.exch())},
            {"transactiontype", order.side == Side::buy ? "BUY" : "SELL"},
            {"orderid", broker_order_id},
            {"ordertype", "LIMIT"},
            {"quantity", std::to_string(qty)},
            {"producttype", _product(order)},
            {"duration", order.validity},
            {"price", kit::price_text(price)},
            {"triggerprice", "0.0"},
            {"disclosedquantity", "0"}};
  return kit::Req("PUT", kit::under(acct, label, {API_SETTING, API}, ORDERS) + "/" + kit::quote(broker_order_id, ""))
      .headers(order_headers(_headers(acct)))
      .json(std::move(b));
}

Request MStock::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                       const MasterRow&) const {
  return kit::Req("DELETE", kit::under(acct, label, {API_SETTING, API}, ORDERS) + "/" + kit::quote(broker_order_id, ""))
      .headers(order_headers(_headers(acct)))
      .json(Json{{"variety", "NORMAL"}, {"orderid", broker_order_id}});
}

namespace {
// The placed order's id: "orderid" or, as the broker's own sample reply
// names it, "order_id", in `data` or in the one map of a `data` list.
const Json* placed_id(const Json& obj) {
  const Json& data = reader::member_or_null(obj, "data");
  const Json& one = data.is_array() && data.size() == 1 ? data.front() : data;
  if (!one.is_object()) return nullptr;
  const Json* id = member(one, "orderid");
  return reader::blank(id) ? member(one, "order_id") : id;
}
}  // namespace

OrderAck MStock::parse_place(const Response& resp) const {
  const Json& obj = _first(resp);
  const Json* id = placed_id(obj);
  if (accepted(resp) && !reader::blank(id)) return kit::ack_ok(reader::text(*id));
  OrderAck ack = kit::ack_rejected(first_err(resp));
  ack.broker_order_id = rms_order_id(text_or_empty(member(obj, "message")));
  return ack;
}

awaitable<OrderAck> MStock::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  return kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send), accepted);
}

// ---------------------------------------------------------------- book and positions

Request MStock::order_book(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, ORDER_BOOK)).headers(_headers(acct));
}

std::vector<OrderState> MStock::parse_order_book(const Response& resp) const {
  const Json& rows = book_rows(resp, "order book");
  return whole_read("order book", [&] { return kit::book(BOOK_FIELDS, rows); });
}

Request MStock::positions(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, POSITIONS)).headers(_headers(acct));
}

std::vector<Position> MStock::parse_positions(const Response& resp) const {
  const Json& rows = book_rows(resp, "positions");
  return whole_read("positions", [&] { return kit::positions(POSITION_FIELDS, rows); });
}

// ---------------------------------------------------------------- order stream

std::optional<StreamSpec> MStock::stream_spec(const Account& acct) const {
  const std::string token = acct.creds.get("access_token");
  const std::string key = trim(acct.creds.get("api_key"));
  if (token.empty() || key.empty()) return std::nullopt;
  StreamSpec spec;
  const std::string token_q = kit::quote_plus(token), key_q = kit::quote_plus(key);
  spec.url = kit::address(acct, label, {STREAM_SETTING, STREAM}) + "?ACCESS_TOKEN=" + token_q + "&API_KEY=" + key_q;
  spec.on_open = {"LOGIN:" + token};
  // The address carries both values encoded: masked in that form too, or a
  // token holding "+", "/" or "=" would show in the stream's logs.
  spec.secrets = {token, key};
  for (const std::string& encoded : {token_q, key_q})
    if (std::find(spec.secrets.begin(), spec.secrets.end(), encoded) == spec.secrets.end())
      spec.secrets.push_back(encoded);
  return spec;
}

std::string MStock::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  if (!message || !std::holds_alternative<std::string>(*message)) return "heartbeat";
  const Json msg = loads_or_discarded(std::get<std::string>(*message));
  if (msg.is_discarded()) return "heartbeat";
  return msg.is_object() ? "order" : "other";
}

// ---------------------------------------------------------------- symbols and master

std::vector<std::string> MStock::master_urls() const { return {MASTER_URL}; }

namespace {

// A tick of 0 is no tick.
std::optional<Decimal> tick_of(std::string_view cell) {
  const std::optional<Decimal> d = dec(cell);
  return d && d->is_finite() && !d->is_zero() ? d : std::nullopt;
}

// A lot size read wrong trades the wrong quantity: the file is refused.
// The side of an option is the end of its trading symbol, written in any case.
std::string side_of(const kit::MasterCells& c) {
  const std::string_view end = c.symbol.substr(c.symbol.size() < 2 ? 0 : c.symbol.size() - 2);
  return iequals(end, "CE") ? "CE" : iequals(end, "PE") ? "PE" : "";
}

std::string lot_refusal(const kit::MasterCells&, const kit::MasterDraft&, std::string_view, std::string_view cell) {
  return "m.Stock: the symbol list has a lot size that is no number: " + cut_utf8(cell, 40);
}

// `name` is the trading symbol (an option's type its last two letters),
// `symbol` the underlying. Shares are taken on the cash exchanges only.
const kit::MasterFields MASTER = {
    .label = "m.Stock", .exchange = "exch_seg", .kind = "instrumenttype", .underlying = "symbol", .expiry = "expiry",
    .strike = "strike", .symbol = "name", .token = "token", .lot = "lotsize", .tick = "tick_size",
    .exchanges = {{"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}},
    .kinds = kit::derivative_kinds({{"EQ", kit::MasterKind::equity}}), .expiry_layout = "%d%b%Y", .tick_of = tick_of,
    .lot_of = kit::checked_whole_cell, .upper_underlying = true, .needs_token = true, .needs_symbol = true,
    .refusal = lot_refusal, .option_of = side_of,
    .more = [](const kit::MasterCells&, kit::MasterDraft& d) {
      return d.type != "EQ" || d.exch == "NSE" || d.exch == "BSE";
    }};

}  // namespace

// The JSON file runs to hundreds of thousands of rows and tens of megabytes:
// it is read object by object, never as one document.
std::vector<MasterRow> MStock::parse_master(const std::string&, const std::string& content) const {
  std::string_view text = content;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trim_view(text);
  if (!text.starts_with('[') && !text.starts_with('{')) return kit::master_csv(MASTER, text);
  try {
    return kit::master_objects(MASTER, text, "data");
  } catch (const std::invalid_argument& e) {
    throw BrokerError(std::string("m.Stock: the symbol list could not be read (") + e.what() + ")");
  }
}

MasterRow MStock::symbol_for(const Instrument& inst, const Master& master) const {
  if (!EXCH.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange(label, inst.exch()));
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (!inst.exch_token() || inst.exch_token()->empty())
    throw BrokerError(inst.label() + " is not in m.Stock's symbol list today and the alert has no exchange token");
  return MasterRow{inst.key(), mstock::trading_symbol(inst), *inst.exch_token(), *inst.exch_token(), inst.lot_size(),
                   std::nullopt, 0};
}

}  // namespace executor::brokers
