#include "executor/brokers/dhan/dhan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace dhan {

const std::map<std::string, std::string, std::less<>> SEGMENT = {
    {"NFO", "NSE_FNO"}, {"BFO", "BSE_FNO"}, {"NSE", "NSE_EQ"}, {"BSE", "BSE_EQ"}};

const std::map<std::string, std::string, std::less<>> EXCH_OF = [] {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [exch, seg] : SEGMENT) out.emplace(seg, exch);
  return out;
}();

const std::map<std::pair<std::string, std::string>, std::string, std::less<>> MASTER_EXCH = {
    {{"NSE", "D"}, "NFO"}, {{"BSE", "D"}, "BFO"}, {{"NSE", "E"}, "NSE"}, {{"BSE", "E"}, "BSE"}};

namespace {
// Dhan's order status words; every other word is "pending".
const kit::StatusWords STATUS = {{"TRADED", BrokerStatus::complete},   {"CANCELLED", BrokerStatus::cancelled},
                                 {"REJECTED", BrokerStatus::rejected}, {"EXPIRED", BrokerStatus::cancelled},
                                 {"PENDING", BrokerStatus::open},      {"PART_TRADED", BrokerStatus::open},
                                 {"TRIGGERED", BrokerStatus::open},    {"TRANSIT", BrokerStatus::pending}};
}  // namespace

std::string _err(const Response& resp) {
  return kit::error_text(resp, {"errorMessage", "internalErrorMessage", "message"},
                         {"errorCode", "internalErrorCode"});
}

BrokerStatus _status(std::string_view s) { return STATUS(s, "Dhan"); }

std::optional<Decimal> _tick(std::string_view cell) { return kit::paise_tick(cell); }

void register_drivers(Registrar& r) { r.add<Dhan>("Dhan"); }

}  // namespace dhan

using namespace dhan;
using kit::dec_at;
using reader::member;
using reader::text_at;

namespace {

const std::string LABEL = "Dhan";
const std::string NO_SESSION = "Dhan: log in first (paste today's access token)";
const std::string NO_CLIENT = "Dhan: add your Dhan client id as the account's client code";

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Dhan", {API_SETTING, API}) + std::string(path);
}
std::string auth(const Account& acct, std::string_view path) {
  return kit::address(acct, "Dhan", {AUTH_SETTING, AUTH}) + std::string(path);
}
std::string site() { return std::string(WEB_SITE); }

// The first value of `a` or `b` that is not empty, trimmed: a value of
// blanks is chosen and trims to nothing.
std::string first_trimmed(const std::string& a, const std::string& b) { return trim(!a.empty() ? a : b); }

// The text of a parameter, trimmed; "" when missing.
std::string param(const Json& params, std::string_view key) { return trim(text_at(params, key)); }

// The client id a login must give: the caller's, else the account's.
std::string expected_client(const Account& acct, const Json& params) {
  std::string typed = text_at(params, "client_id");
  if (!typed.empty()) return trim(typed);
  return first_trimmed(acct.client_code, acct.creds.get("client_id"));
}

// The exchange code of an instrument key: its text before the first "|".
std::string_view key_exch(std::string_view inst_key) { return inst_key.substr(0, inst_key.find('|')); }

const std::string& segment_of(std::string_view exch) {
  auto it = SEGMENT.find(exch);
  if (it == SEGMENT.end()) throw BrokerError("Dhan: exchange " + std::string(exch) + " has no Dhan segment");
  return it->second;
}

}  // namespace

Dhan::Dhan() {
  const std::string web = site();
  name = "dhan";
  label = LABEL;
  login_kind = "token";
  cred_fields = {
      {"pin", "Dhan PIN", true, false, "For the TOTP login: the 6-digit PIN you log in to Dhan with."},
      {"totp_secret", "TOTP secret", true, false,
       "For the automatic TOTP login: the key shown when you set up TOTP on " + web + " (the text under the QR code)."},
      {"app_id", "API key", false, false, "Only for the API-key login: the key of the API app you created on " + web + "."},
      {"app_secret", "API secret", true, false, "Only for the API-key login: that app's secret."}};
  login_inputs = {{"totp", "6-digit TOTP code", false, false, "The code from your authenticator app."},
                  {"access_token", "Access token", true, false,
                   "From " + web +
                       " > My Profile > DhanHQ Trading APIs. It lasts 24 hours: paste a fresh one each day when you "
                       "log in."}};
  login_methods = totp_methods({"pin"}, LABEL);
  login_methods.push_back(LoginMethod{"api_key",
                                      "API key (log in on Dhan's page)",
                                      "Each login opens Dhan's page in a new tab, where you log in with your Dhan "
                                      "password and OTP.",
                                      {"app_id", "app_secret"},
                                      {"app_id", "app_secret"},
                                      {},
                                      false,
                                      false});
  login_methods.push_back(LoginMethod{"token",
                                      "Paste today's access token",
                                      "Generate a token on " + web +
                                          " each day (it lasts 24 hours) and paste it here.",
                                      {},
                                      {},
                                      {"access_token"},
                                      false,
                                      false});
  rules.tag_max = 25;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.static_ip_note = "Register this machine's static IP on " + web + " under DhanHQ Trading APIs.";
  setup_steps = {
      "Sign in at " + web + " and open My Profile > Access DhanHQ APIs.",
      "Register this machine's static public IP there (Dhan needs it for placing orders).",
      "TOTP login (recommended): turn on TOTP there, scan the QR code with your authenticator app and copy the text "
      "under the QR code into TOTP secret. Each login then needs only your PIN, saved here once.",
      "Or, for the API-key login: create an API key there, set its redirect URL to the callback address shown on "
      "this screen, and copy the API key and secret into the fields here.",
      "Or generate an access token (valid 24 hours) and paste it here each day when you log in.",
      "Put your Dhan client id in the account's client code."};
  token_from_exchange = "{token}";
  has_stream = true;
}

// ---------------------------------------------------------------- shared pieces

Headers Dhan::_headers(const Account& acct) const {
  std::string token = acct.creds.get("access_token");
  if (token.empty()) throw BrokerError(NO_SESSION);
  return {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"access-token", token}};
}

std::string Dhan::_client_id(const Account& acct) const {
  std::string id = first_trimmed(acct.client_code, acct.creds.get("client_id"));
  if (id.empty()) throw BrokerError(NO_CLIENT);
  return id;
}

std::string Dhan::_security_id(const MasterRow& sym) const {
  const std::string& id = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
  if (id.empty())
    throw BrokerError("Dhan: no securityId for " + (!sym.broker_symbol.empty() ? sym.broker_symbol : sym.inst_key));
  return id;
}

// ---------------------------------------------------------------- login

awaitable<TextMap> Dhan::login(Account acct, Json params, Send send) const {
  std::string token_id = param(params, "tokenId");
  if (token_id.empty()) token_id = param(params, "token_id");
  if (!token_id.empty()) {
    Response resp = co_await send(consume_consent(acct, token_id));
    co_return parse_consume_consent(acct, resp, params);
  }
  const bool typed_token = !param(params, "access_token").empty();
  if (!typed_token && !trim(acct.creds.get("pin")).empty()) {
    Response resp = co_await send(totp_login(acct, params));
    co_return parse_totp_login(acct, resp, params);
  }
  if (!typed_token && !trim(acct.creds.get("app_id")).empty() && !acct.creds.get("app_secret").empty()) {
    std::string url = co_await start_consent(acct, send);
    throw NeedInput("Log in on Dhan's page to finish", {}, TextMap{{"url", url}});
  }
  std::optional<Request> check = complete_login(acct, params);
  std::optional<Response> resp;
  if (check) resp = co_await send(std::move(*check));
  co_return parse_login(acct, resp, params);
}

namespace {
// The token a token check is about: the pasted one, else the session's.
std::string checked_token(const Account& acct, const Json& params) {
  std::string typed = text_at(params, "access_token");
  return trim(!typed.empty() ? typed : acct.creds.get("access_token"));
}
}  // namespace

std::optional<Request> Dhan::complete_login(const Account& acct, const Json& params) const {
  std::string token = checked_token(acct, params);
  if (token.empty()) throw BrokerError("Dhan: paste the access token from " + site());
  return kit::Req("GET", api(acct, "/profile"))
      .header("Content-Type", "application/json")
      .header("Accept", "application/json")
      .header("access-token", token)
      .build();
}

TextMap Dhan::parse_login(const Account& acct, const std::optional<Response>& resp, const Json& params) const {
  if (!resp) throw BrokerError("Dhan login failed: no reply");
  const Json& b = body(*resp);
  std::string client = text_at(b, "dhanClientId");
  if (resp->status != 200) throw BrokerError("Dhan login failed: " + _err(*resp));
  if (client.empty()) throw BrokerError("Dhan login failed: the token was not accepted");
  std::string expected = expected_client(acct, params);
  if (!expected.empty() && expected != client)
    throw BrokerError("Dhan login failed: this token belongs to client id " + client + ", not " + expected);
  TextMap out{{"access_token", checked_token(acct, params)}, {"client_id", client}};
  if (std::string until = text_at(b, "tokenValidity"); !until.empty()) out.set("token_validity", until);
  return out;
}

Request Dhan::totp_login(const Account& acct, const Json& params) const {
  std::string pin = trim(acct.creds.get("pin"));
  std::string client = _client_id(acct);
  std::string code = totp_now(acct, params, LABEL);
  return kit::Req("POST", auth(acct, "/app/generateAccessToken"))
      .header("Accept", "application/json")
      .param("dhanClientId", client)
      .param("pin", pin)
      .param("totp", code)
      .build();
}

TextMap Dhan::parse_totp_login(const Account& acct, const Response& resp, const Json& params) const {
  return parse_consume_consent(acct, resp, params);
}

TextMap Dhan::_app(const Account& acct) const {
  std::string id = trim(acct.creds.get("app_id"));
  std::string secret = acct.creds.get("app_secret");
  if (id.empty() || secret.empty())
    throw BrokerError("Dhan: add your API key and API secret first, or paste an access token instead");
  return TextMap{{"app_id", id}, {"app_secret", secret}};
}

Request Dhan::generate_consent(const Account& acct) const {
  TextMap app = _app(acct);
  std::string client = _client_id(acct);
  return kit::Req("POST", auth(acct, "/app/generate-consent"))
      .header("app_id", app.get("app_id"))
      .header("app_secret", app.get("app_secret"))
      .param("client_id", client)
      .build();
}

std::string Dhan::consent_login_url(const Account& acct, const Response& resp) const {
  std::string id = text_at(body(resp), "consentAppId");
  if (resp.status != 200 || id.empty()) throw BrokerError("Dhan API-key login could not start: " + _err(resp));
  return auth(acct, "/login/consentApp-login?") + kit::urlencode(Json{{"consentAppId", id}});
}

awaitable<std::string> Dhan::start_consent(Account acct, Send send) const {
  Response resp = co_await send(generate_consent(acct));
  co_return consent_login_url(acct, resp);
}

Request Dhan::consume_consent(const Account& acct, const std::string& token_id) const {
  TextMap app = _app(acct);
  return kit::Req("GET", auth(acct, "/app/consumeApp-consent"))
      .header("Accept", "application/json")
      .header("app_id", app.get("app_id"))
      .header("app_secret", app.get("app_secret"))
      .param("tokenId", token_id)
      .build();
}

TextMap Dhan::parse_consume_consent(const Account& acct, const Response& resp, const Json& params) const {
  const Json& b = body(resp);
  std::string token = text_at(b, "accessToken");
  std::string client = text_at(b, "dhanClientId");
  if (resp.status != 200 || token.empty() || client.empty()) throw BrokerError("Dhan login failed: " + _err(resp));
  std::string expected = expected_client(acct, params);
  if (!expected.empty() && expected != client)
    throw BrokerError("Dhan login failed: you logged in as client id " + client + ", not " + expected);
  TextMap out{{"access_token", token}, {"client_id", client}};
  if (std::string who = text_at(b, "dhanClientName"); !who.empty()) out.set("client_name", who);
  if (std::string until = text_at(b, "expiryTime"); !until.empty()) out.set("token_validity", until);
  return out;
}

// ---------------------------------------------------------------- profile and funds

std::optional<Request> Dhan::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/profile")).headers(_headers(acct)).build();
}

TextMap Dhan::parse_profile(const Response& resp) const {
  const Json& b = body(resp);
  std::string client = text_at(b, "dhanClientId");
  if (resp.status != 200 || client.empty() || !text_at(b, "errorCode").empty())
    throw BrokerError("Dhan profile: " + _err(resp));
  return TextMap{{"client_code", client}, {"name", ""}};
}

awaitable<TextMap> Dhan::fetch_profile(Account acct, Send send) const {
  TextMap out = co_await BrokerDriver::fetch_profile(acct, std::move(send));
  if (!out.empty() && out.get("name").empty()) {
    if (std::string who = acct.creds.get("client_name"); !who.empty()) out.set("name", who);
  }
  co_return out;
}

Request Dhan::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/fundlimit")).headers(_headers(acct)).build();
}

// Dhan's own spelling; the corrected one only where that key is absent.
static const kit::FundsFields& FUNDS_FIELDS =
    kit::declare_funds({.label = "Dhan", .available = {"availabelBalance"}, .used = {"utilizedAmount"}});
static const kit::FundsFields& FUNDS_SPELLED =
    kit::declare_funds({.label = "Dhan, spelled", .available = {"availableBalance"}, .used = {"utilizedAmount"}});

Funds Dhan::parse_margin(const Response& resp) const {
  const Json& b = body(resp);
  return kit::funds(b.contains("availabelBalance") ? FUNDS_FIELDS : FUNDS_SPELLED, b);
}

// ---------------------------------------------------------------- orders

Request Dhan::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  // Checked in this order, so that the user hears of the first thing missing.
  std::string client = _client_id(acct);
  std::string security_id = _security_id(sym);
  Json body = object_of("dhanClientId", std::move(client), "correlationId", make_tag(order.tag), "transactionType",
                        order.side == Side::buy ? "BUY" : "SELL", "exchangeSegment",
                        segment_of(order.inst.exch()), "productType",
                        product(order, "INTRADAY", order.inst.type() == "EQ" ? "CNC" : "MARGIN"), "orderType",
                        "LIMIT", "validity", order.validity, "securityId", std::move(security_id), "quantity",
                        order.qty, "disclosedQuantity", 0, "price", kit::body_price(order.price, "Dhan"), "triggerPrice", 0.0,
                        "afterMarketOrder", false, "amoTime", "OPEN");
  return kit::Req("POST", api(acct, "/orders")).headers(_headers(acct)).json(std::move(body));
}

// The id goes in as one path segment, so no id can change the path.
Request Dhan::modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow&,
                     std::int64_t qty, const Decimal& price) const {
  std::string client = _client_id(acct);
  Json body = object_of("dhanClientId", std::move(client), "orderId", broker_order_id, "orderType", "LIMIT",
                        "quantity", qty, "price", kit::body_price(price, "Dhan"), "disclosedQuantity", 0, "triggerPrice", 0.0,
                        "validity", order.validity);
  return kit::Req("PUT", api(acct, "/orders/" + kit::quote(broker_order_id, "")))
      .headers(_headers(acct))
      .json(std::move(body));
}

Request Dhan::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  return kit::Req("DELETE", api(acct, "/orders/" + kit::quote(broker_order_id, ""))).headers(_headers(acct));
}

OrderAck Dhan::parse_place(const Response& resp) const {
  const Json& b = body(resp);
  std::string id = text_at(b, "orderId");
  if (resp.status == 200 && !id.empty() && text_at(b, "errorCode").empty()) return kit::ack_ok(id);
  return kit::ack_rejected(_err(resp));
}

// ---------------------------------------------------------------- book and positions

Request Dhan::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/orders")).headers(_headers(acct));
}

Request Dhan::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/positions")).headers(_headers(acct));
}

const Json& Dhan::_rows(const Response& resp, const std::string& what) const {
  if (resp.status >= 200 && resp.status < 300 && resp.json) {
    if (resp.json->is_array()) return *resp.json;
    if (const Json* data = member(*resp.json, "data"); data && data->is_array()) return *data;
  }
  std::string why = _err(resp);
  const std::string status = "HTTP " + std::to_string(resp.status);
  throw BrokerError(label + ": " + what + " could not be read (" + status + ")" +
                    (why == status ? "" : ": " + why));
}

namespace {
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Dhan", .id = {"orderId"}, .status = {"orderStatus"},
                                                   .side = {"transactionType"}, .qty = {"quantity"},
                                                   .filled = {"filledQty"}, .avg_price = {"averageTradedPrice"},
                                                   .price = {"price"}, .tag = {"correlationId"},
                                                   .symbol = {"tradingSymbol"}, .token = {"securityId"},
                                                   .message = {"omsErrorDescription"}, .statuses = &STATUS});
}  // namespace

std::vector<OrderState> Dhan::parse_order_book(const Response& resp) const {
  const Json& rows = _rows(resp, "order book");
  try {
    return kit::book(BOOK_FIELDS, rows);
  } catch (const kit::Unreadable& e) {
    throw BrokerError("Dhan: order book could not be read: " + e.detail());
  }
}

// A cost of 0 is none: the side's own average stands for it.
static const kit::PositionFields POSITION_FIELDS = {
    .label = "Dhan", .symbol = {"tradingSymbol"}, .net = {"netQty"}, .avg_price = {"costPrice", {}, kit::As::price},
    .product = {"productType"}, .token = {"securityId", {}, kit::As::text}, .pnl = {"realizedProfit"},
    .unrealised = {"unrealizedProfit"}, .exch = {"exchangeSegment"}, .buy_avg = {"buyAvg"}, .sell_avg = {"sellAvg"},
    .exchanges = &EXCH_OF};

std::vector<Position> Dhan::parse_positions(const Response& resp) const {
  const Json& rows = _rows(resp, "positions");
  try {
    return kit::positions(POSITION_FIELDS, rows, [](Position& p, const Json& r) {
      // A flat position without a cost keeps the sold side's average.
      if (!p.avg_price && p.net_qty == 0) p.avg_price = dec_at(r, "sellAvg");
    });
  } catch (const kit::Unreadable& e) {
    throw BrokerError("Dhan: positions could not be read: " + e.detail());
  }
}

// ---------------------------------------------------------------- quotes

std::optional<Request> Dhan::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  Json segments = Json::object();
  for (const MasterRow& row : rows) {
    const std::string& seg = segment_of(key_exch(row.inst_key));
    std::string id = _security_id(row);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size())
      throw BrokerError("Dhan: the securityId \"" + cut_utf8(id, 40) + "\" is not a whole number");
    Json& ids = segments[seg];
    if (ids.is_null()) ids = Json::array();
    ids.push_back(n);
  }
  Headers headers = _headers(acct);
  headers.emplace_back("client-id", _client_id(acct));
  return kit::Req("POST", api(acct, "/marketfeed/quote")).headers(headers).json(std::move(segments)).build();
}

namespace {
// A member that must be a map when it is given at all; empty when blank.
const Json& map_at(const Json& obj, std::string_view key, std::string_view what) {
  const Json* v = member(obj, key);
  if (!reader::counts(v)) return reader::empty_map();
  if (!v->is_object()) throw BrokerError("Dhan: the quote reply's " + std::string(what) + " is no map");
  return *v;
}

// The best price of one side of the depth; zero (no one there) is none.
std::optional<Decimal> best(const Json& depth, std::string_view side) {
  const Json* levels = member(depth, side);
  if (!reader::counts(levels)) return std::nullopt;
  if (!levels->is_array()) throw BrokerError("Dhan: the quote reply's " + std::string(side) + " depth is no list");
  const Json& first = levels->front();
  std::optional<Decimal> price = first.is_object() ? dec_at(first, "price") : std::nullopt;
  return price && !price->is_zero() ? price : std::nullopt;
}
}  // namespace

std::map<std::string, Quote> Dhan::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  const Json& data = map_at(body(resp), "data", "data");
  std::map<std::string, Quote> out;
  for (const MasterRow& row : rows) {
    auto seg = SEGMENT.find(key_exch(row.inst_key));
    if (seg == SEGMENT.end()) continue;
    const Json& in_seg = map_at(data, seg->second, seg->second);
    const std::string& id = !row.broker_token.empty() ? row.broker_token : row.exch_token;
    const Json& entry = map_at(in_seg, id, "entry of " + id);
    if (entry.empty()) continue;
    const Json& depth = map_at(entry, "depth", "depth of " + id);
    Quote q;
    q.bid = best(depth, "buy");
    q.ask = best(depth, "sell");
    q.ltp = dec_at(entry, "last_price");
    if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
    out[row.inst_key] = q;
  }
  return out;
}

// ---------------------------------------------------------------- order updates

std::optional<StreamSpec> Dhan::stream_spec(const Account& acct) const {
  std::string token = trim(acct.creds.get("access_token"));
  std::string client = first_trimmed(acct.client_code, acct.creds.get("client_id"));
  if (token.empty() || client.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {STREAM_SETTING, STREAM});
  spec.on_open = {dumps(object_of("LoginReq", object_of("MsgCode", 42, "ClientId", client, "Token", token),
                                  "UserType", "SELF"))};
  spec.secrets = {token};
  return spec;
}

std::string Dhan::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  if (message) {
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*message)) {
      // The refusal of the login: code "2" and reason 808, little-endian.
      if (bytes->size() < 5) return "other";
      const auto reason = static_cast<std::int16_t>((*bytes)[3] | ((*bytes)[4] << 8));
      return (*bytes)[0] == 0x32 && reason == 808 ? "auth_failed" : "other";
    }
  }
  const std::string* text = message ? std::get_if<std::string>(&*message) : nullptr;
  if (!text || trim_view(*text).empty()) return "heartbeat";
  Json msg = loads_or_discarded(*text);
  if (msg.is_discarded()) return "other";
  if (!msg.is_object()) return "other";
  std::string kind = text_at(msg, "Type");
  if (kind.empty()) kind = text_at(msg, "type");
  kind = to_lower(kind);
  return kind == "heartbeat" || kind == "ping" || kind == "pong" ? "heartbeat" : "order";
}

// ---------------------------------------------------------------- symbol master

std::vector<std::string> Dhan::master_urls() const { return {std::string(MASTER_URL)}; }

namespace {

// A lot-size cell: a number cut toward zero; 0 when empty; absent when it is
// no number at all (which fails the whole master).
std::optional<std::int64_t> lot_units(std::string_view cell) {
  if (cell.empty()) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
  if (ec != std::errc() || end != cell.data() + cell.size() || !std::isfinite(v) || std::fabs(v) >= 9.2e18)
    return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(v));
}

// The first ten characters of an expiry cell, or "" when it has fewer.
std::string expiry_day(std::string_view cell) {
  std::size_t chars = 0, at = 0;
  for (; at < cell.size() && chars < 10; ++at)
    if ((static_cast<unsigned char>(cell[at]) & 0xC0) != 0x80) ++chars;
  while (at < cell.size() && (static_cast<unsigned char>(cell[at]) & 0xC0) == 0x80) ++at;
  return chars == 10 ? std::string(cell.substr(0, at)) : std::string();
}

// All parts of a "-"-separated symbol but the last `drop`, joined again;
// absent when it has fewer than `drop` + 1 parts.
std::optional<std::string_view> leading_parts(std::string_view symbol, std::size_t drop) {
  std::size_t end = symbol.size();
  for (std::size_t i = 0; i < drop; ++i) {
    end = symbol.substr(0, end).rfind('-');
    if (end == std::string_view::npos) return std::nullopt;
  }
  return symbol.substr(0, end);
}

// The executor's exchange of a line's exchange and segment cells.
std::string dhan_exchange(const kit::MasterCells& c) {
  for (const auto& [cells, exch] : MASTER_EXCH)
    if (cells.first == c.exchange && cells.second == c.segment) return exch;
  return {};
}

// The underlying leads the trading symbol, before its expiry month and
// (for an option) its strike and side; a share's symbol is the underlying.
bool dhan_underlying(const kit::MasterCells& c, kit::MasterDraft& d) {
  const std::size_t drop = d.type == "EQ" ? 0 : d.type == "FUT" ? 2 : 3;
  const std::optional<std::string_view> underlying = leading_parts(c.symbol, drop);
  if (!underlying) return false;
  d.underlying.assign(*underlying);
  return true;
}

const kit::MasterFields MASTER = {
    .label = "Dhan", .exchange = "SEM_EXM_EXCH_ID", .segment = "SEM_SEGMENT", .kind = "SEM_INSTRUMENT_NAME",
    .option = "SEM_OPTION_TYPE", .series = "SEM_SERIES", .expiry = "SEM_EXPIRY_DATE", .strike = "SEM_STRIKE_PRICE",
    .symbol = "SEM_TRADING_SYMBOL", .token = "SEM_SMST_SECURITY_ID", .lot = "SEM_LOT_UNITS", .tick = "SEM_TICK_SIZE",
    .exchange_of = dhan_exchange, .kinds = kit::derivative_kinds({{"EQUITY", kit::MasterKind::equity}}),
    .expiry_of = expiry_day, .tick_of = _tick, .lot_of = lot_units, .needs_token = true, .needs_symbol = true,
    .more = dhan_underlying};

}  // namespace

std::vector<MasterRow> Dhan::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

MasterRow Dhan::symbol_for(const Instrument& inst, const Master& master) const {
  kit::exchange_entry(SEGMENT, inst.exch(), label);
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (auto row = from_exch_token(inst)) return std::move(*row);
  throw BrokerError(inst.label() +
                    " is not in Dhan's symbol list today and the alert has no exchange token (Dhan needs its "
                    "securityId)");
}

}  // namespace executor::brokers
