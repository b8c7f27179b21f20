#include "executor/brokers/sharekhan/sharekhan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace sharekhan {

namespace {
std::string api(std::string_view path) { return std::string(API) + std::string(path); }
}  // namespace

const std::string LOGIN_PAGE = api("/auth/login.html");
const std::string ACCESS_TOKEN = api("/services/access/token");
const std::string FUNDS = api("/services/limitstmt/{exch}/{customer_id}");
const std::string ORDERS = api("/services/orders");
const std::string ORDER_BOOK = api("/services/reports/{customer_id}");
const std::string POSITIONS = api("/services/trades/{customer_id}");
const std::string STREAM = std::string(STREAM_ORIGIN) + "/skstream/api/stream?ACCESS_TOKEN={token}";
const std::string NONCE(16, '\0');

const std::map<std::string, std::string, std::less<>> EXCH = {{"NFO", "NF"}, {"BFO", "BF"}};
const std::map<std::string, std::string, std::less<>> EXCH_OF = {{"NF", "NFO"}, {"BF", "BFO"}};
const std::set<std::string, std::less<>> INDICES = {"NIFTY",      "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY",
                                                    "NIFTYNXT50", "SENSEX",    "BANKEX",   "SENSEX50"};

namespace {
const std::string LABEL = "Sharekhan";
// The broker's products: intraday margin, and delivery carried forward.
const std::string INTRADAY = "BIGTRADE", CARRY = "INVESTMENT";

const kit::StatusWords STATUS = {{"pending", BrokerStatus::open},
                                 {"partly executed", BrokerStatus::open},
                                 {"partially executed", BrokerStatus::open},
                                 {"fully executed", BrokerStatus::complete},
                                 {"cancelled", BrokerStatus::cancelled},
                                 {"rejected", BrokerStatus::rejected},
                                 {"rms rejected", BrokerStatus::rejected},
                                 {"exchange rejected", BrokerStatus::rejected},
                                 {"requested", BrokerStatus::pending},
                                 {"in process", BrokerStatus::pending}};

constexpr std::size_t TAG_BYTES = 16;

[[noreturn]] void unreadable_token() {
  throw BrokerError("Sharekhan: couldn't read the login reply. Check the secret key and log in again");
}

// The token as it reached the callback: a "+" that came unescaped was read
// as a space, and either base64 alphabet may arrive, with or without padding.
std::string token_bytes(std::string_view token) {
  std::string t(token);
  for (char& c : t)
    if (c == ' ') c = '+';
  try {
    return kit::b64decode(t);
  } catch (const std::invalid_argument&) {
    unreadable_token();
  }
}
}  // namespace

std::string _aes(std::string_view secret_key) {
  if (secret_key.size() != 32)
    throw BrokerError("Sharekhan: the secret key should be 32 characters, copy it again from your API app");
  return std::string(secret_key);
}

std::string session_request_token(std::string_view request_token, std::string_view secret_key) {
  const std::string key = _aes(secret_key);
  const std::string sealed = token_bytes(request_token);
  if (sealed.size() < TAG_BYTES) unreadable_token();
  const std::string_view all(sealed);
  const std::optional<std::string> plain =
      kit::aes256_gcm_open(key, NONCE, all.substr(0, all.size() - TAG_BYTES), all.substr(all.size() - TAG_BYTES));
  if (!plain || !valid_utf8(*plain)) unreadable_token();
  const std::size_t bar = plain->find('|');
  if (bar == std::string::npos) throw BrokerError("Sharekhan: the login reply was not in the expected form, log in again");
  const std::string_view text(*plain);
  const std::string_view first = text.substr(0, bar), rest = text.substr(bar + 1);
  const std::string_view second = rest.substr(0, rest.find('|'));
  const std::string swapped = std::string(second) + "|" + std::string(first);
  const kit::GcmSealed out = kit::aes256_gcm_seal(key, NONCE, swapped);
  return kit::b64encode(out.ciphertext + out.tag);
}

std::string _err(const Response& resp) { return kit::error_text(resp, {"message", "error"}); }

const Json& _rows(const Response& resp) {
  static const Json none = Json::array();
  auto refuse = [&]() -> const Json& { throw BrokerError(LABEL + ": " + _err(resp)); };
  // A reply that is no JSON map at all (a proxy's page, a cut body) is no
  // book, never an empty one.
  if (resp.status != 200 || !resp.json || !resp.json->is_object()) return refuse();
  const Json* data = reader::member(*resp.json, "data");
  if (!data || data->is_null() || (data->is_string() && data->get_ref<const std::string&>() == "no_records"))
    return none;
  if (!data->is_array()) return refuse();
  // A row that is no map cannot be read, and leaving it out could hide an order.
  for (const Json& row : *data)
    if (!row.is_object()) return refuse();
  return *data;
}

BrokerStatus _status(const Json* word) { return STATUS(word, LABEL); }

namespace {
const kit::SideWords SIDE = {{"B", Side::buy}, {"S", Side::sell}};

const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Sharekhan", .id = {"orderId"}, .status = {"orderStatus"},
                                                   .side = {"buySell"}, .qty = {"orderQty"}, .filled = {"execQty"},
                                                   .avg_price = {"execPrice"}, .price = {"orderPrice"},
                                                   .symbol = {"tradingSymbol"}, .token = {"scripCode"},
                                                   .message = {"errorMsg"}, .statuses = &STATUS, .sides = &SIDE});
}  // namespace

void register_drivers(Registrar& r) { r.add<Sharekhan>("Sharekhan"); }

}  // namespace sharekhan

using namespace sharekhan;
using reader::member;
using reader::text_at;

namespace {

// An address with `name` filled in as one encoded piece: the customer id
// comes from the broker's login reply or is typed, and must never reach into
// another path segment or query value.
std::string fill(std::string address, std::string_view name, std::string_view value) {
  const std::string hole = "{" + std::string(name) + "}";
  address.replace(address.find(hole), hole.size(), kit::quote(value, ""));
  return address;
}

std::string creds_customer(const Account& acct) {
  std::string id = acct.creds.get("customer_id");
  return id.empty() ? acct.client_code : id;
}

}  // namespace

Sharekhan::Sharekhan() {
  name = "sharekhan";
  label = LABEL;
  login_kind = "redirect";
  orders_supported = true;
  token_from_exchange = "{token}";
  has_stream = true;
  cred_fields = {{"api_key", "API key", false, true, "From your own Sharekhan API app"},
                 {"api_secret", "Secret key", true, true, "The 32-character secret key of the same app"}};
  rules.static_ip_note = "Register this machine's static IP in your Sharekhan API app before placing orders.";
  rules.supports_quote = false;
  setup_steps = {"Log in to the Sharekhan API portal with your Sharekhan account and create a new API app.",
                 "Paste the callback address shown on this screen as the app's redirect URL.",
                 "Register this machine's static public IP in the app, if Sharekhan asks for one.",
                 "Copy the app's API key and 32-character secret key into the fields here, then save.",
                 "Click Log in: Sharekhan's page opens, you sign in there, and it sends you back here."};
}

// ---------------------------------------------------------------- session

// The broker's client sends the access token twice: in "access-token" and,
// bare, in "Authorization".
Headers Sharekhan::_headers(const Account& acct) const {
  const std::string token = kit::session_token(acct, LABEL);
  return {{"api-key", acct.creds.get("api_key")},
          {"access-token", token},
          {"Authorization", token},
          {"Content-Type", "application/json"}};
}

Headers Sharekhan::_order_headers(const Account& acct) const {
  const Headers h = _headers(acct);
  return {h[0], h[1], h[2], {"Content-type", "application/json"}};
}

std::string Sharekhan::_customer(const Account& acct) const {
  std::string id = trim(creds_customer(acct));
  if (id.empty()) throw BrokerError("Sharekhan: log in again (the customer id is missing)");
  return id;
}

// ---------------------------------------------------------------- login

std::optional<std::string> Sharekhan::login_url(const Account& acct, const std::string&,
                                                const std::string& state) const {
  const std::string key = acct.creds.get("api_key");
  if (key.empty()) throw BrokerError("Sharekhan: add your API key first");
  Json query = {{"api_key", key}};
  if (!state.empty()) query["state"] = state;
  return kit::under(acct, label, {API_SETTING, API}, LOGIN_PAGE) + "?" + kit::urlencode(query);
}

std::optional<Request> Sharekhan::complete_login(const Account& acct, const Json& params) const {
  const std::string token = text_at(params, "request_token");
  if (token.empty()) throw BrokerError("Sharekhan: no request_token in the redirect");
  const std::string key = acct.creds.get("api_key"), secret = acct.creds.get("api_secret");
  if (key.empty() || secret.empty()) throw BrokerError("Sharekhan: add your API key and secret key first");
  const std::string sealed = session_request_token(token, secret);
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ACCESS_TOKEN))
      .header("Content-Type", "application/json")
      .json(object_of("apiKey", key, "requestToken", sealed, "state", text_at(params, "state")))
      .build();
}

TextMap Sharekhan::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError("Sharekhan login failed: no reply");
  const Json* data = resp->status == 200 ? member(body(*resp), "data") : nullptr;
  const Json* token = data && data->is_object() ? member(*data, "token") : nullptr;
  if (!token || reader::blank(token) || reader::text(*token).empty()) {
    const bool had_data = data && reader::counts(data);
    throw BrokerError("Sharekhan login failed: " + (had_data ? std::string("no access token") : _err(*resp)));
  }
  TextMap session{{"access_token", reader::text(*token)}};
  for (auto [field, key] : {std::pair{"customerId", "customer_id"}, std::pair{"loginId", "login_id"}}) {
    const Json* v = member(*data, field);
    if (!reader::blank(v)) session.set(key, reader::text(*v));
  }
  if (auto name = text_at(*data, "fullName"); !name.empty()) session.set("name", name);
  return session;
}

// ---------------------------------------------------------------- profile and funds

awaitable<TextMap> Sharekhan::fetch_profile(Account acct, Send) const {
  std::string id = acct.creds.get("customer_id");
  if (id.empty()) id = acct.creds.get("login_id");
  if (acct.creds.get("access_token").empty() || id.empty()) throw BrokerError(kit::session_missing(LABEL));
  co_return TextMap{{"client_code", id}, {"name", acct.creds.get("name")}};
}

TextMap Sharekhan::parse_profile(const Response& resp) const {
  const Json& data = reader::member_or_null(body(resp), "data");
  if (resp.status != 200 || !data.is_object() || reader::blank(member(data, "customerId")))
    throw BrokerError("Sharekhan: " + _err(resp));
  return TextMap{{"client_code", text_at(data, "customerId")}, {"name", text_at(data, "fullName")}};
}

Request Sharekhan::margin(const Account& acct) const {
  Headers headers = _headers(acct);
  const std::string id = creds_customer(acct);
  if (id.empty()) throw BrokerError("Sharekhan: log in again (the customer id is missing)");
  return kit::Req("GET",
                  fill(fill(kit::under(acct, label, {API_SETTING, API}, FUNDS), "exch", "NF"), "customer_id", id))
      .headers(headers);
}

Funds Sharekhan::parse_margin(const Response& resp) const {
  const Json& b = body(resp);
  const Json& data = reader::member_or_null(b, "data");
  if (resp.status != 200 || text_at(b, "status") != "200" || !data.is_array() || data.empty())
    throw BrokerError("Sharekhan funds: " + _err(resp));
  const Json& row = data[0].is_object() ? data[0] : reader::empty_map();
  Funds f;
  for (std::string_view key : {"currentCashBalance", "fnoPremium", "fnoBpl"})
    if (auto v = kit::dec_at(row, key)) f.available = f.available ? *f.available + *v : *v;
  return f;
}

// ---------------------------------------------------------------- orders

namespace {
bool derivative(const Instrument& inst) {
  const std::string& t = inst.type();
  return EXCH.contains(inst.exch()) && (t == "CE" || t == "PE" || t == "FUT");
}

[[noreturn]] void only_fno(const Instrument& inst) {
  throw BrokerError("Sharekhan: only F&O orders are supported here, not " + inst.label());
}

// 2025-01-30 as 30/01/2025.
std::string expiry_text(const std::string& iso) {
  const auto d = ist_date(iso);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d->day()), static_cast<unsigned>(d->month()),
                static_cast<int>(d->year()));
  return buf;
}
}  // namespace

Json Sharekhan::_payload(const Account& acct, const Order& order, const MasterRow& sym, std::string_view request_type,
                         std::int64_t qty, const Decimal& price) const {
  const Instrument& inst = order.inst;
  if (!derivative(inst) || !inst.expiry() || inst.expiry()->empty()) only_fno(inst);
  const std::string scrip = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
  if (scrip.empty())
    throw BrokerError("Sharekhan: no scrip code for " + inst.label() + " (the alert has no exchange token)");
  // The scrip code goes as a JSON number, as the broker's client sends it.
  const std::optional<std::int64_t> scrip_code = kit::whole_text(scrip);
  if (!scrip_code || *scrip_code <= 0)
    throw BrokerError("Sharekhan: the scrip code of " + inst.label() + " is not a number (" + cut_utf8(scrip, 40) + ")");
  const bool index = INDICES.contains(to_upper(inst.symbol()));
  const bool option = inst.is_option();
  std::string expiry;
  try {
    expiry = expiry_text(*inst.expiry());
  } catch (const std::invalid_argument&) {
    throw BrokerError("Sharekhan: the expiry of " + inst.label() + " is not a date (" + *inst.expiry() + ")");
  }
  const std::string customer = _customer(acct);
  const std::string login_id = acct.creds.get("login_id");
  Json b(Json::value_t::object);
  b["customerId"] = customer;
  b["scripCode"] = *scrip_code;
  b["tradingSymbol"] = inst.symbol();
  b["exchange"] = EXCH.find(inst.exch())->second;
  b["transactionType"] = order.side == Side::buy ? "B" : "S";
  b["quantity"] = qty;
  b["disclosedQty"] = 0;
  b["price"] = dec_str(price);
  b["triggerPrice"] = "0";
  b["rmsCode"] = "ANY";
  b["afterHour"] = "N";
  b["orderType"] = "NORMAL";
  b["channelUser"] = login_id.empty() ? customer : login_id;
  b["validity"] = order.validity == "DAY" ? std::string("GFD") : order.validity;
  b["requestType"] = std::string(request_type);
  b["productType"] = product(order, INTRADAY, CARRY);
  b["instrumentType"] = option ? (index ? "OI" : "OS") : (index ? "FI" : "FS");
  b["strikePrice"] = option ? inst.strike().value_or("") : "-1";
  b["optionType"] = option ? inst.type() : "XX";
  b["expiry"] = expiry;
  return b;
}

Request Sharekhan::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Headers headers = _order_headers(acct);
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDERS))
      .headers(headers)
      .json(_payload(acct, order, sym, "NEW", order.qty, order.price));
}

namespace {
Json with_order_id(const std::string& broker_order_id, const Json& payload) {
  Json b = object_of("orderId", broker_order_id);
  for (const auto& [k, v] : payload.items()) b[k] = v;
  return b;
}
}  // namespace

Request Sharekhan::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                          const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  Json b = with_order_id(broker_order_id, _payload(acct, order, sym, "MODIFY", qty, price));
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDERS))
      .headers(_order_headers(acct))
      .json(std::move(b));
}

Request Sharekhan::cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                          const MasterRow& sym) const {
  Json b = with_order_id(broker_order_id, _payload(acct, order, sym, "CANCEL", order.qty, order.price));
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDERS))
      .headers(_order_headers(acct))
      .json(std::move(b));
}

OrderAck Sharekhan::_ack(const Response& resp, bool need_id) {
  const Json& b = body(resp);
  const Json& data = reader::object_at(b, "data");
  const std::optional<std::string> id = kit::given_text(data, "orderId");
  const bool ok = (resp.status == 200 || resp.status == 201) && !data.empty() && !kit::given_text(data, "errormsg") &&
                  (id || !need_id);
  if (ok) return OrderAck{true, id, "", false};
  for (const Json* v : {member(data, "errormsg"), member(b, "message"), member(b, "error")})
    if (reader::counts(v)) return kit::ack_rejected(reader::text(*v));
  return kit::ack_rejected(resp.text.empty() ? "HTTP " + std::to_string(resp.status) : cut_utf8(resp.text, 200));
}

OrderAck Sharekhan::parse_place(const Response& resp) const { return _ack(resp, true); }
OrderAck Sharekhan::parse_modify(const Response& resp) const { return _ack(resp, false); }
OrderAck Sharekhan::parse_cancel(const Response& resp) const { return _ack(resp, false); }

awaitable<OrderAck> Sharekhan::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  // An acceptance that names no order may be live on the exchange: it is
  // lost, for the book to settle, and never a refusal that would resend it.
  co_return co_await kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send),
                                         [](const Response& resp) { return _ack(resp, false).ok; });
}

// ---------------------------------------------------------------- order book and positions

Request Sharekhan::order_book(const Account& acct) const {
  const std::string id = _customer(acct);
  return kit::Req("GET", fill(kit::under(acct, label, {API_SETTING, API}, ORDER_BOOK), "customer_id", id))
      .headers(_order_headers(acct));
}

std::vector<OrderState> Sharekhan::parse_order_book(const Response& resp) const {
  const Json& rows = _rows(resp);
  // A status that is no text marks a refusal dressed as a book.
  for (const Json& r : rows)
    if (const Json* word = member(r, "orderStatus"); word && !word->is_null() && !word->is_string())
      throw BrokerError(LABEL + ": " + _err(resp));
  return kit::book(BOOK_FIELDS, rows);
}

Request Sharekhan::positions(const Account& acct) const {
  const std::string id = _customer(acct);
  return kit::Req("GET", fill(kit::under(acct, label, {API_SETTING, API}, POSITIONS), "customer_id", id))
      .headers(_order_headers(acct));
}

// The day's sides at their rates and a quantity carried in at the opening
// rate; some replies sign the sold side.
static const kit::PositionFields POSITION_FIELDS = {
    .label = "Sharekhan", .symbol = {"tradingSymbol"}, .product = {"productType"}, .token = {"scripCode"},
    .exch = {"exchange"}, .bought = {"buyQty"}, .sold = {"sellQty", {}, kit::As::size}, .bought_rate = {"buyRate"},
    .sold_rate = {"sellRate"}, .carried = {"openQty"}, .carried_rate = {"openingRate"}, .exchanges = &EXCH_OF};

std::vector<Position> Sharekhan::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, _rows(resp), [](Position& p, const Json& r) {
    if (!reader::counts(member(r, "productType"))) p.product = CARRY;
  });
}

// ---------------------------------------------------------------- stream and symbols

std::optional<StreamSpec> Sharekhan::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  const std::string customer = trim(creds_customer(acct));
  if (token.empty() || customer.empty()) return std::nullopt;
  StreamSpec spec;
  // The token goes as one query value: a "&" in it must not start another.
  const std::string encoded = kit::quote(token, "");
  spec.url = fill(kit::under(acct, label, {STREAM_SETTING, STREAM_ORIGIN}, STREAM), "token", token);
  spec.on_open = {dumps(object_of("action", "ack", "key", Json::array({""}), "value", Json::array({customer})))};
  spec.ping_every = 10;
  spec.secrets = {token};
  if (encoded != token) spec.secrets.push_back(encoded);
  return spec;
}

std::string Sharekhan::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  const std::string lower = to_lower(text);
  if (lower.empty() || lower == "heartbeat") return "heartbeat";
  const bool token_words = kit::holds_any(lower, {"access token", "access_token"});
  if (lower.find("invalid api key") != std::string::npos ||
      (lower.find("invalid") != std::string::npos && token_words))
    return "auth_failed";
  return Json::accept(text) ? "order" : "other";
}

MasterRow Sharekhan::symbol_for(const Instrument& inst, const Master& master) const {
  if (!derivative(inst)) only_fno(inst);
  return BrokerDriver::symbol_for(inst, master);
}

}  // namespace executor::brokers
