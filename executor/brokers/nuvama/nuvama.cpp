#include "executor/brokers/nuvama/nuvama.h"

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/nse.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace nuvama {

const std::map<std::string, std::string, std::less<>> EXCH = {{"NFO", "NFO"}, {"BFO", "BFO"}};

void register_drivers(Registrar& r) { r.add<Nuvama>("Nuvama"); }

}  // namespace nuvama

using namespace nuvama;
using reader::counts;
using reader::member;
using reader::object_at;

namespace {

const std::string LOGIN_PAGE = std::string(PORTAL) + "/api-connect/login";
const std::string SOURCE_TOKEN = std::string(LOGIN_HOST) + "/edelmw-login/login/accounts/loginvendor/{api_key}/";
const std::string LOGIN_DATA = std::string(LOGIN_HOST) + "/edelmw-login/login/accounts/logindata/";
const std::string TRADE = std::string(TRADE_HOST) + "/edelmw-eq/eq";
// The order and read routes as the broker's SDK router writes them, trailing
// slash included; the cancel body below is this route's, and the route
// without "v1" belongs to the broker's former gateway.
const std::string PLACE = TRADE + "/trade/placetrade/v1/{client_id}/";
const std::string MODIFY = TRADE + "/trade/modifytrade/v1/{client_id}/";
const std::string CANCEL = TRADE + "/trade/canceltrade/v1/{client_id}/";
const std::string ORDER_BOOK = TRADE + "/order/book/{client_id}/v1/";
const std::string POSITIONS = TRADE + "/positions/net/{client_id}/";
const std::string FUNDS = TRADE + "/limits/rmssublimits/{client_id}/";

// The broker's codes of a read that has no rows.
constexpr std::string_view NO_ORDERS = "ETRD0007";
constexpr std::string_view NO_POSITIONS = "ETRD0004";

bool login_ok(int status) { return status == 200 || status == 201 || status == 222; }

std::string _err(const Response& resp) {
  const Json& b = body(resp);
  const Json* success = member(b, "success");
  for (const Json* v : {success && !counts(success) ? member(b, "msg") : nullptr,
                        member(object_at(b, "error"), "errMsg"), member(b, "message")})
    if (std::string why = kit::counted_text(v); !why.empty()) return why;
  if (!resp.text.empty()) return cut_utf8(resp.text, 200);
  return "HTTP " + std::to_string(resp.status);
}

// An address with its placeholder replaced by one encoded path segment.
std::string with(const std::string& address, std::string_view placeholder, std::string_view value) {
  std::string out = address;
  out.replace(out.find(placeholder), placeholder.size(), kit::quote(value, ""));
  return out;
}

Headers& _ip(const Account& acct, Headers& h) {
  if (!acct.source_ip.empty()) h.emplace_back("X-Forwarded-For", acct.source_ip);
  return h;
}

std::string account_id(const Account& acct) {
  std::string id = acct.creds.get("client_code");
  return trim(id.empty() ? acct.client_code : id);
}

std::string _client_id(const Account& acct) {
  std::string id = account_id(acct);
  if (id.empty()) throw BrokerError("Nuvama: log in again (the account id is missing)");
  return id;
}

std::string _exch(const Order& order) {
  auto it = EXCH.find(order.inst.exch());
  if (it == EXCH.end() || order.inst.type() == "EQ")
    throw BrokerError("Nuvama: only F&O orders are supported here, not " + order.inst.label());
  return it->second;
}

OrderAck _ack(const Response& resp, bool need_id) {
  const Json& b = body(resp);
  const std::string id = kit::counted_text(object_at(b, "data"), "oid");
  const bool ok = (resp.status == 200 || resp.status == 201) && !b.empty() && !counts(member(b, "error")) &&
                  (!id.empty() || !need_id);
  if (!ok) return kit::ack_rejected(_err(resp));
  OrderAck ack{true, std::nullopt, "", false};
  if (!id.empty()) ack.broker_order_id = id;
  return ack;
}

// The rows under `key` of a book read, or none for the read's no-rows code.
// Anything else that is not a plain list of rows raises.
const Json& _rows(const Response& resp, std::string_view key, std::string_view empty_code, const std::string& what) {
  static const Json none = Json::array();
  // A 200 that is no JSON object is no book, however it reads.
  if (resp.status == 200 && !(resp.json && resp.json->is_object()))
    throw BrokerError("Nuvama: " + what + " could not be read (HTTP 200)");
  const Json& b = body(resp);
  if (const Json* error = member(b, "error"); error && error->is_object()) {
    if (reader::text_or_empty(member(*error, "errCd")) == empty_code) return none;
    throw BrokerError("Nuvama: " + _err(resp));
  }
  if (resp.status != 200) throw BrokerError("Nuvama: " + _err(resp));
  const Json* data = member(b, "data");
  const Json* rows = data && data->is_object() ? member(*data, key) : data;
  return rows && rows->is_array() ? *rows : none;
}

// The tag sent as the remark: what follows its last "/".
std::string tag_of(const std::string& remark) { return remark.substr(remark.rfind('/') + 1); }

// The status words are the common order system's; the tag is the last part
// of the remark, read by hand.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Nuvama", .id = {"ordID"}, .status = {"sts"},
                                                   .side = {"trsTyp"}, .qty = {"ntQty"}, .filled = {"flQty"},
                                                   .avg_price = {"avgPrc"}, .price = {"prc"}, .symbol = {"trdSym"},
                                                   .message = {"rjRsn"}, .statuses = &kit::oms_statuses()});

// The average price is the side's own (0 is none), else its amount over
// its quantity.
const kit::PositionFields POSITION_FIELDS = {
    .label = "Nuvama", .symbol = {"trdSym"}, .net = {"ntQty"}, .product = {"prdDp", "prdCode"},
    .pnl = {"ntPL", "mtm"}, .exch = {"exc"}, .bought = {"byQty"}, .sold = {"slQty"},
    .buy_avg = {"avgByPrc", {}, kit::As::price}, .sell_avg = {"avgSlPrc", {}, kit::As::price},
    .bought_value = {"byAmt"}, .sold_value = {"slAmt"}, .needs_value = true};

}  // namespace

Nuvama::Nuvama() {
  name = "nuvama";
  label = "Nuvama";
  login_kind = "redirect";
  orders_supported = true;
  // Declared so that the order sync asks, hears none, and polls.
  has_stream = true;
  cred_fields = {{"api_key", "API key", false, true, "From your own Nuvama API Connect app"},
                 {"api_secret", "API secret", true, true, "The secret of that same API Connect app"}};
  rules.supports_quote = false;
  rules.static_ip_note = "Register this machine's static public IP in your Nuvama API Connect app.";
  setup_steps = {"Log in to Nuvama's API Connect portal and create your own API app.",
                 "Set the app's redirect URL to the callback address shown on this screen.",
                 "Copy the app's API key and API secret into the fields above.",
                 "Register this machine's static public IP in the app if Nuvama asks for it.",
                 "Ask Nuvama's API support (APIsupport@nuvama.com) for the AppIdKey of API Connect, which Nuvama "
                 "hands out on request, and enter it in the settings as brokers.nuvama.sdk_app_id_key.",
                 "Click Log in: Nuvama's page opens, you sign in there and come back here by yourself.",
                 kit::unconfirmed_step(label, name, {PORTAL_SETTING, LOGIN_HOST_SETTING, TRADE_HOST_SETTING})};
}

// ---------------------------------------------------------------- headers and login

std::string Nuvama::_key(const Account& acct) {
  std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError("Nuvama: add your own API key first");
  return key;
}

Headers Nuvama::_headers(const Account& acct) const {
  std::string token = acct.creds.get("session_id");
  if (token.empty()) token = acct.creds.get("access_token");
  if (token.empty()) throw BrokerError(kit::session_missing(label));
  Headers h = {{"Authorization", token}};
  if (std::string key = trim(acct.creds.get("api_key")); !key.empty()) h.emplace_back("Source", key);
  if (std::string v = acct.creds.get("source_token"); !v.empty()) h.emplace_back("SourceToken", v);
  if (std::string v = acct.creds.get("app_id_key"); !v.empty()) h.emplace_back("AppIdKey", v);
  return _ip(acct, h);
}

std::optional<std::string> Nuvama::login_url(const Account& acct, const std::string&, const std::string& state) const {
  std::string query = "api_key=" + kit::quote_plus(_key(acct));
  if (!state.empty()) query += "&state=" + kit::quote_plus(state);
  return kit::under(acct, label, {PORTAL_SETTING, PORTAL}, LOGIN_PAGE) + "?" + query;
}

namespace {

// The login's first call: the API secret for a source token.
Request source_token_request(const Account& acct, const std::string& key, const std::string& secret,
                             const std::string& sdk_key) {
  Headers h = {{"Content-Type", "application/json"}, {"Source", key}, {"AppIdKey", sdk_key}};
  return kit::Req("POST",
                  with(kit::under(acct, "Nuvama", {LOGIN_HOST_SETTING, LOGIN_HOST}, SOURCE_TOKEN), "{api_key}", key))
      .headers(_ip(acct, h))
      .json(Json{{"pwd", secret}});
}

// The application id key the broker named in its first reply, else ours.
std::string named_app_key(const Response& first, const std::string& sdk_key) {
  std::string key = first.header("appidkey").value_or("");
  if (key.empty())
    key = reader::text_of(body(first), {"appidkey", "appIdKey", "AppIdKey"}, reader::Present::counting);
  return key.empty() ? sdk_key : key;
}

// The login's second call: the page's request id for the session.
Request login_data_request(const Account& acct, const std::string& source_token, const std::string& app_key,
                           const std::string& request_id) {
  Headers h = {{"Content-Type", "application/json"}, {"SourceToken", source_token}, {"AppIdKey", app_key}};
  return kit::Req("POST", kit::under(acct, "Nuvama", {LOGIN_HOST_SETTING, LOGIN_HOST}, LOGIN_DATA))
      .headers(_ip(acct, h))
      .json(Json{{"reqId", request_id}});
}

}  // namespace

awaitable<TextMap> Nuvama::login(Account acct, Json params, Send send) const {
  const std::string request_id = trim(reader::text_of(params, {"request_id", "requestId"}));
  if (request_id.empty()) throw BrokerError("Nuvama: no request_id in the redirect, start the login again");
  const std::string key = _key(acct);
  const std::string secret = acct.creds.get("api_secret");
  if (secret.empty()) throw BrokerError("Nuvama: add your API secret first");
  const std::string sdk_key = acct.creds.get(APP_ID_KEY_SETTING);
  if (sdk_key.empty())
    throw BrokerError("Nuvama: the application id key is not set: ask Nuvama's API support (APIsupport@nuvama.com) "
                      "for the AppIdKey and enter it as the setting brokers.nuvama." +
                      std::string(APP_ID_KEY_SETTING));

  Response first = co_await send(source_token_request(acct, key, secret, sdk_key));
  co_return co_await finish_login(acct, first, sdk_key, request_id, send);
}

awaitable<TextMap> Nuvama::finish_login(const Account& acct, const Response& first, const std::string& sdk_key,
                                        const std::string& request_id, const Send& send) const {
  const Json& b1 = body(first);
  const std::string source_token = kit::counted_text(b1, "msg");
  if (!login_ok(first.status) || !counts(member(b1, "success")) || source_token.empty())
    throw BrokerError("Nuvama login failed: " + _err(first));
  const std::string app_key = named_app_key(first, sdk_key);
  Response second = co_await send(login_data_request(acct, source_token, app_key, request_id));
  co_return session_of(second, source_token, app_key);
}

TextMap Nuvama::session_of(const Response& second, const std::string& source_token, const std::string& app_key) const {
  const std::string session = login_ok(second.status) ? kit::counted_text(object_at(body(second), "data"), "auth") : "";
  if (session.empty()) throw BrokerError("Nuvama login failed: " + _err(second));
  const std::string named = second.header("appidkey").value_or("");
  TextMap out{{"session_id", session},
              {"access_token", session},
              {"source_token", source_token},
              {"app_id_key", named.empty() ? app_key : named}};
  const TextMap profile = parse_profile(second);
  if (std::string v = profile.get("client_code"); !v.empty()) out.set("client_code", v);
  if (std::string v = profile.get("name"); !v.empty()) out.set("client_name", v);
  const Json codes = _product_codes(object_at(object_at(body(second), "data"), "lgnData"));
  if (!codes.empty()) out.set(std::string(PRODUCT_CODES), compact_ascii(codes));
  return out;
}

Json Nuvama::_product_codes(const Json& lgn_data) {
  // The broker's own product letters and the names its SDK gives them.
  static const std::map<std::string, std::string, std::less<>> NAMES = {
      {"B", "BO"}, {"C", "CNC"}, {"F", "MTF"},   {"H", "CO"},    {"I", "MIS"},   {"M", "NRML"},
      {"BO", "BO"}, {"CNC", "CNC"}, {"MTF", "MTF"}, {"CO", "CO"}, {"MIS", "MIS"}, {"NRML", "NRML"}};
  Json out = Json::object();
  const Json* prds = member(lgn_data, "prds");
  if (!prds || !prds->is_array()) return out;
  for (const Json& entry : *prds) {
    if (!entry.is_object()) continue;
    const std::string exc = kit::counted_text(entry, "exc");
    const Json* list = member(entry, "prd");
    if (exc.empty() || !list || !list->is_array()) continue;
    for (const Json& prd : *list) {
      const std::string value = prd.is_object() ? kit::counted_text(prd, "prdVal") : "";
      auto name = NAMES.find(value);
      if (name != NAMES.end()) out[name->second][exc] = value;
    }
  }
  return out;
}

std::string Nuvama::_prd_code(const Account& acct, const Order& order, const std::string& exc) {
  const std::string name = product(order, "MIS", "NRML");
  // A session saved without the login's product list sends the name itself.
  const std::string saved = acct.creds.get(std::string(PRODUCT_CODES));
  if (saved.empty()) return name;
  const Json codes = loads_or_discarded(saved);
  const Json* code = codes.is_object() ? member(object_at(codes, name), exc) : nullptr;
  if (!code || !code->is_string() || code->get_ref<const std::string&>().empty())
    throw BrokerError("Nuvama: the product " + name + " is not available on " + exc + " for this account");
  return code->get<std::string>();
}

TextMap Nuvama::parse_profile(const Response& resp) const {
  const Json& data = object_at(body(resp), "data");
  if (!login_ok(resp.status) || data.empty()) throw BrokerError("Nuvama profile check failed: " + _err(resp));
  const Json* accs = member(object_at(data, "lgnData"), "accs");
  const Json& entry = counts(accs) ? reader::first_object(*accs) : reader::empty_map();
  return {{"client_code", reader::text_of(entry, {"eqAccID", "coAccID"}, reader::Present::counting)},
          {"name", reader::text_of(entry, {"eqAccName", "coAccName", "accNm"}, reader::Present::counting)}};
}

awaitable<TextMap> Nuvama::fetch_profile(Account acct, Send) const {
  if (acct.creds.get("session_id").empty() && acct.creds.get("access_token").empty())
    throw BrokerError(kit::session_missing(label));
  std::string client = acct.creds.get("client_code");
  if (client.empty()) client = acct.client_code;
  co_return TextMap{{"client_code", client}, {"name", acct.creds.get("client_name")}};
}

// ---------------------------------------------------------------- funds

Request Nuvama::margin(const Account& acct) const {
  const std::string id = account_id(acct);
  if (id.empty()) throw BrokerError("Nuvama: log in first (the account id is missing)");
  return kit::Req("GET", with(kit::under(acct, label, {TRADE_HOST_SETTING, TRADE_HOST}, FUNDS), "{client_id}", id))
      .headers(_headers(acct));
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "Nuvama", .available = {"cshAvl"}});

Funds Nuvama::parse_margin(const Response& resp) const {
  const Json* data = member(body(resp), "data");
  if (resp.status != 200 || !data || !data->is_object()) throw BrokerError("Nuvama funds check failed: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, *data);
}

// ---------------------------------------------------------------- orders

namespace {
// An order names its contract by the streaming symbol as well: the
// contract's token and the exchange ("43210_NFO").
std::string streaming_symbol(const MasterRow& sym, const std::string& exc) {
  const std::string& token = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
  if (token.empty())
    throw BrokerError("Nuvama: no exchange token for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol) +
                      ", which its orders need");
  return token + "_" + exc;
}

// Every order call, the two reads included, sends its content type first.
Headers order_headers(Headers session) {
  session.insert(session.begin(), {"Content-Type", "application/json"});
  return session;
}
}  // namespace

Request Nuvama::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const std::string exc = _exch(order);
  // The members of the SDK's equity and F&O placement in its order (no
  // market protection, no square-off of a position, no minimum fill, no
  // venue, nothing filled), then the after-market flag that marks the order
  // as one for the session now open.
  Json b = {{"trdSym", sym.broker_symbol},
            {"exc", exc},
            {"action", order.side == Side::buy ? "BUY" : "SELL"},
            {"dur", order.validity},
            {"ordTyp", "LIMIT"},
            {"qty", order.qty},
            {"dscQty", 0},
            {"sym", streaming_symbol(sym, exc)},
            {"mktPro", ""},
            {"lmPrc", kit::json_number(order.price)},
            {"trgPrc", 0},
            {"prdCode", _prd_code(acct, order, exc)},
            {"posSqr", "N"},
            {"minQty", "0"},
            {"ordSrc", "API"},
            {"vnCode", ""},
            {"rmk", make_tag(order.tag)},
            {"flQty", "0"},
            {"amoFlg", "NO"}};
  const std::string url =
      with(kit::under(acct, label, {TRADE_HOST_SETTING, TRADE_HOST}, PLACE), "{client_id}", _client_id(acct));
  return kit::Req("POST", url).headers(order_headers(_headers(acct))).json(std::move(b));
}

Request Nuvama::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                       const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  const std::string exc = _exch(order);
  // The equity and F&O form of the broker's SDK (its commodity form differs):
  // "flQty" the text "0" whatever has filled, and the order's quantity as it
  // stands at the broker in "curQty".
  Json b = {{"trdSym", sym.broker_symbol},
            {"exc", exc},
            {"action", order.side == Side::buy ? "BUY" : "SELL"},
            {"dur", order.validity},
            {"flQty", "0"},
            {"ordTyp", "LIMIT"},
            {"qty", qty},
            {"dscQty", 0},
            {"sym", streaming_symbol(sym, exc)},
            {"mktPro", ""},
            {"lmPrc", kit::json_number(price)},
            {"trgPrc", 0},
            {"prdCode", _prd_code(acct, order, exc)},
            {"dtDays", ""},
            {"nstOID", broker_order_id},
            {"curQty", order.qty}};
  const std::string url =
      with(kit::under(acct, label, {TRADE_HOST_SETTING, TRADE_HOST}, MODIFY), "{client_id}", _client_id(acct));
  return kit::Req("PUT", url).headers(order_headers(_headers(acct))).json(std::move(b));
}

Request Nuvama::cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                       const MasterRow& sym) const {
  const std::string exc = _exch(order);
  // The SDK's equity and F&O form, which names the contract and the order's
  // current quantity; its four-member form is the commodity one.
  Json b = {{"trdSym", sym.broker_symbol},
            {"sym", streaming_symbol(sym, exc)},
            {"action", order.side == Side::buy ? "BUY" : "SELL"},
            {"nstOID", broker_order_id},
            {"exc", exc},
            {"prdCode", _prd_code(acct, order, exc)},
            {"ordTyp", "LIMIT"},
            {"curQty", order.qty},
            {"flQty", "0"}};
  const std::string url =
      with(kit::under(acct, label, {TRADE_HOST_SETTING, TRADE_HOST}, CANCEL), "{client_id}", _client_id(acct));
  return kit::Req("PUT", url).headers(order_headers(_headers(acct))).json(std::move(b));
}

OrderAck Nuvama::parse_place(const Response& resp) const { return _ack(resp, true); }
OrderAck Nuvama::parse_modify(const Response& resp) const { return _ack(resp, false); }
OrderAck Nuvama::parse_cancel(const Response& resp) const { return _ack(resp, false); }

awaitable<OrderAck> Nuvama::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  return kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send),
                             [](const Response& resp) { return _ack(resp, false).ok; });
}

// ---------------------------------------------------------------- book and positions

Request Nuvama::order_book(const Account& acct) const {
  const std::string url =
      with(kit::under(acct, label, {TRADE_HOST_SETTING, TRADE_HOST}, ORDER_BOOK), "{client_id}", _client_id(acct));
  return kit::Req("GET", url).headers(order_headers(_headers(acct)));
}

std::vector<OrderState> Nuvama::parse_order_book(const Response& resp) const {
  return kit::book(BOOK_FIELDS, _rows(resp, "ord", NO_ORDERS, "order book"),
                   [](OrderState& s, const Json& r) { s.tag = tag_of(kit::counted_text(r, "rmk")); });
}

Request Nuvama::positions(const Account& acct) const {
  const std::string url =
      with(kit::under(acct, label, {TRADE_HOST_SETTING, TRADE_HOST}, POSITIONS), "{client_id}", _client_id(acct));
  return kit::Req("GET", url).headers(order_headers(_headers(acct)));
}

std::vector<Position> Nuvama::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, _rows(resp, "pos", NO_POSITIONS, "positions"));
}

// ---------------------------------------------------------------- stream and symbols

std::optional<StreamSpec> Nuvama::stream_spec(const Account&) const { return std::nullopt; }

MasterRow Nuvama::symbol_for(const Instrument& inst, const Master& master) const {
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  const bool fno = inst.type() == "CE" || inst.type() == "PE" || inst.type() == "FUT";
  if (!EXCH.contains(inst.exch()) || !fno || !inst.expiry() || inst.expiry()->empty())
    throw BrokerError("Nuvama: only F&O orders are supported here, not " + inst.label());
  return MasterRow{inst.key(), kit::trading_symbol(inst), "", inst.exch_token().value_or(""), inst.lot_size(),
                   std::nullopt, 0};
}

}  // namespace executor::brokers
