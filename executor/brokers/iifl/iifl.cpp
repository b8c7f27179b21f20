#include "executor/brokers/iifl/iifl.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace iifl {

const std::vector<std::string> MASTER_URLS = {std::string(API) + "/contractfiles/NSEFO.csv",
                                              std::string(API) + "/contractfiles/BSEFO.csv"};

const std::map<std::string, std::string, std::less<>> EXCH = {{"NFO", "NSEFO"}, {"BFO", "BSEFO"}};

const std::map<std::string, std::string, std::less<>> EXCH_OF = [] {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [ours, theirs] : EXCH) out.emplace(theirs, ours);
  return out;
}();

bool _ok(const Response& resp) { return kit::reply_is(resp, 200, "status", "ok", kit::Case::fold); }

std::string _err(const Response& resp) {
  const Json* why = reader::first_of(body(resp), {"message", "emsg"}, reader::Present::counting);
  if (why) return reader::text(*why);
  if (!resp.text.empty()) return cut_utf8(resp.text, 200);
  return "HTTP " + std::to_string(resp.status);
}

std::int64_t _int_text(std::string_view text) {
  std::string_view s = trim_view(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || std::fabs(v) >= 9.2e18)
    return 0;
  return static_cast<std::int64_t>(v);
}

std::string _expiry(std::string_view s) {
  return kit::read_date(trim_view(s), {"%d-%b-%Y %H:%M", "%d-%b-%Y", "%Y-%m-%d", "%d-%b-%Y %H:%M:%S"}).value_or("");
}

void register_drivers(Registrar& r) { r.add<Iifl>("Iifl"); }

}  // namespace iifl

using namespace iifl;
using reader::counts;
using reader::member;

namespace {

constexpr std::string_view LABEL = "IIFL Capital";

const kit::StatusWords STATUS = {{"OPEN", BrokerStatus::open},         {"TRIGGER PENDING", BrokerStatus::open},
                                 {"PENDING", BrokerStatus::pending},   {"COMPLETE", BrokerStatus::complete},
                                 {"REJECTED", BrokerStatus::rejected}, {"CANCELLED", BrokerStatus::cancelled}};

using kit::counted_text;

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, LABEL, {API_SETTING, API}) + std::string(path);
}

// The order's own URL: the id is one path segment, whatever it holds.
std::string order_url(const Account& acct, const std::string& broker_order_id) {
  return kit::under(acct, LABEL, {API_SETTING, API}, ORDERS) + "/" + kit::quote(broker_order_id, "");
}

// The platform refuses an order inside an accepted reply: the item carries
// an error code ("EC901") and its message, while the reply's own status
// and message read as success.
std::optional<std::string> refused_item(const Json& item) {
  const std::string code = trim(counted_text(item, "status"));
  const bool is_code = code.size() > 2 && iequals(code.substr(0, 2), "EC") &&
                       code.find_first_not_of("0123456789", 2) == std::string::npos;
  if (!is_code) return std::nullopt;
  const Json* why = reader::first_of(item, {"message", "emsg"}, reader::Present::counting);
  return why ? reader::text(*why) + " (" + code + ")" : code;
}

// "read failed" for the book and positions, with the broker's own words.
BrokerError unreadable(std::string_view what, const Response& resp, std::string_view why) {
  return BrokerError(std::string(LABEL) + ": " + std::string(what) + " could not be read (HTTP " +
                     std::to_string(resp.status) + ")" + (why.empty() ? "" : ": " + std::string(why)));
}

// The rows of a book or positions reply. A refusal must never read as an
// empty book, so only a 200 whose status is ok and whose "result" is a list
// passes; the broker's published order book is also sent as a bare list.
const Json& rows_of(const Response& resp, std::string_view what) {
  if (resp.status == 200 && resp.json && resp.json->is_array()) return *resp.json;
  kit::ReadRule rule;
  rule.word = "ok";
  rule.rule = kit::Case::fold;
  rule.only_200 = true;
  rule.reason = [](const Response& r) {
    return reader::text_or_empty(reader::first_of(body(r), {"message", "emsg"}, reader::Present::counting));
  };
  const Json& b = kit::read_success(resp, LABEL, what, rule);
  const Json* rows = member(b, "result");
  if (!rows || !rows->is_array()) throw unreadable(what, resp, "no list of rows");
  return *rows;
}

// The executor's exchange of a row's segment; null for a segment not traded here.
const std::string* exch_of(const Json& row) {
  const auto exch = EXCH_OF.find(counted_text(row, "exchange"));
  return exch == EXCH_OF.end() ? nullptr : &exch->second;
}

// Every row must be a map: a broken row fails the read rather than leave
// a working order out of the book.
void maps_only(const Json& rows, std::string_view what, const Response& resp) {
  for (const Json& r : rows)
    if (!r.is_object()) throw unreadable(what, resp, "a row is not an object");
}

// The records of the rows on a segment traded here, each row checked in
// turn: one that is no map, or a quantity that is no number, fails the read.
template <typename Rec, typename Read>
std::vector<Rec> each_row(const Json& rows, std::string_view what, const Response& resp, Read&& read) {
  std::vector<Rec> out;
  out.reserve(rows.size());
  for (const Json& r : rows) {
    if (!r.is_object()) throw unreadable(what, resp, "a row is not an object");
    const std::string* exch = exch_of(r);
    if (!exch) continue;
    try {
      if (std::optional<Rec> rec = read(r, *exch)) out.push_back(std::move(*rec));
    } catch (const kit::Unreadable& e) {
      throw unreadable(what, resp, e.detail());
    }
  }
  return out;
}

// "NA" is the broker's word for an order placed without a tag; an order
// without a symbol goes by its token.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "IIFL Capital", .id = {"brokerOrderId"},
                                                   .status = {"orderStatus"}, .side = {"transactionType"},
                                                   .qty = {"quantity"}, .filled = {"filledQuantity"},
                                                   .avg_price = {"averageTradedPrice"}, .price = {"price"},
                                                   .tag = {"orderTag"}, .symbol = {"tradingSymbol"},
                                                   .token = {"instrumentId"}, .message = {"rejectionReason"},
                                                   .statuses = &STATUS});

// JSON-false as the quote reply uses it; the text "0" is given.
const Json* first_given(const Json& obj, std::string_view a, std::string_view b) {
  const Json* v = member(obj, a);
  return counts(v) ? v : member(obj, b);
}

std::optional<Decimal> nonzero(std::optional<Decimal> d) {
  return d && !d->is_zero() ? d : std::nullopt;
}

// The best price of one side: the direct member, else the first level of
// the depth.
std::optional<Decimal> best(const Json& row, std::string_view a, std::string_view b, std::string_view side) {
  const Json* v = first_given(row, a, b);
  if (auto d = nonzero(v ? dec(*v) : std::nullopt)) return d;
  const Json& levels = reader::object_at(row, "depth");
  const Json* list = member(levels, side);
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  return nonzero(kit::dec_at(reader::first_object(*list), "price"));
}

}  // namespace

Iifl::Iifl() {
  name = "iifl";
  label = std::string(LABEL);
  login_kind = "redirect";
  orders_supported = true;
  token_from_exchange = "{token}";
  cred_fields = {{"api_key", "App key", false, true, "From your own app on IIFL Capital's API portal"},
                 {"api_secret", "App secret", true, true, "The secret key of the same app"}};
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.static_ip_note = "Register this machine's static IP in your IIFL Capital API app.";
  setup_steps = {"Log in to IIFL Capital's API portal with your trading account and create a new app.",
                 "Paste the callback address shown on this screen as the app's redirect URL.",
                 "Register this machine's static public IP in the app.",
                 "Copy the app key and app secret into the fields on this screen."};
  has_stream = true;
}

Headers Iifl::_headers(const Account& acct) const {
  return {{"Authorization", "Bearer " + kit::session_token(acct, LABEL)}};
}

// ---------------------------------------------------------------- login, profile, funds

std::optional<std::string> Iifl::login_url(const Account& acct, const std::string&, const std::string& state) const {
  Json query = {{"v", "1"}, {"appkey", acct.creds.get("api_key")}};
  if (!state.empty()) query["state"] = state;
  return kit::address(acct, label, {LOGIN_PAGE_SETTING, LOGIN_PAGE}) + "?" + kit::urlencode(query);
}

namespace {
// The redirect's value under the lower-case key, else the mixed-case one.
std::string redirect_value(const Json& params, std::string_view lower, std::string_view mixed) {
  return trim(reader::text_of(params, {lower, mixed}));
}
}  // namespace

std::optional<Request> Iifl::complete_login(const Account& acct, const Json& params) const {
  const std::string code = redirect_value(params, "authcode", "authCode");
  const std::string client = redirect_value(params, "clientid", "clientId");
  if (code.empty() || client.empty())
    throw BrokerError("IIFL Capital: the login did not finish (no authcode / clientid in the redirect)");
  const std::string secret = acct.creds.get("api_secret");
  if (secret.empty()) throw BrokerError("IIFL Capital: add your app secret first");
  return kit::Req("POST", api(acct, "/getusersession"))
      .header("Content-Type", "application/json")
      .json(Json{{"checkSum", kit::sha256_hex(client + code + secret)}})
      .build();
}

TextMap Iifl::parse_login(const Account&, const std::optional<Response>& resp, const Json& params) const {
  if (!resp) throw BrokerError("IIFL Capital login failed: no reply");
  const bool ok = _ok(*resp);
  const std::string session = ok ? counted_text(body(*resp), "userSession") : "";
  if (session.empty()) throw BrokerError("IIFL Capital login failed: " + (ok ? std::string("no session") : _err(*resp)));
  TextMap out{{"access_token", session}};
  const std::string client = to_upper(redirect_value(params, "clientid", "clientId"));
  if (!client.empty()) out.set("client_id", client);
  return out;
}

std::optional<Request> Iifl::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/profile")).headers(_headers(acct)).build();
}

TextMap Iifl::parse_profile(const Response& resp) const {
  const Json* result = resp.status == 200 ? member(body(resp), "result") : nullptr;
  const std::string client = result && result->is_object() ? counted_text(*result, "clientId") : "";
  if (client.empty()) throw BrokerError("IIFL Capital: could not read your profile: " + _err(resp));
  return TextMap{{"client_code", to_upper(client)}, {"name", trim(counted_text(*result, "clientName"))}};
}

Request Iifl::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/limits")).headers(_headers(acct));
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "IIFL Capital", .available = {"tradingLimit"}});

Funds Iifl::parse_margin(const Response& resp) const {
  const Json* result = resp.status == 200 ? member(body(resp), "result") : nullptr;
  const Json* limit = result && result->is_object() ? member(*result, "tradingLimit") : nullptr;
  if (!limit) throw BrokerError("IIFL Capital: could not read funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, *result);
}

// ---------------------------------------------------------------- orders

std::string Iifl::_instrument_id(const MasterRow& sym) {
  std::string id = trim(!sym.broker_token.empty() ? sym.broker_token : sym.exch_token);
  if (id.empty())
    throw BrokerError("IIFL Capital: no instrument id for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol));
  return id;
}

Request Iifl::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const auto exch = EXCH.find(order.inst.exch());
  if (exch == EXCH.end())
    throw BrokerError("IIFL Capital: exchange " + order.inst.exch() + " is not supported here (F&O only)");
  Json item = Json::object();
  item["instrumentId"] = _instrument_id(sym);
  item["exchange"] = exch->second;
  item["transactionType"] = order.side == Side::buy ? "BUY" : "SELL";
  item["quantity"] = order.qty;
  item["orderComplexity"] = "REGULAR";
  item["product"] = product(order, "INTRADAY", "NORMAL");
  item["orderType"] = "LIMIT";
  item["price"] = kit::json_number(order.price);
  item["slTriggerPrice"] = 0;
  item["slLegPrice"] = 0;
  item["targetLegPrice"] = 0;
  item["validity"] = order.validity;
  item["disclosedQuantity"] = 0;
  item["orderTag"] = make_tag(order.tag);
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDERS))
      .headers(_headers(acct))
      .json(Json::array({std::move(item)}));
}

Request Iifl::modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow&,
                     std::int64_t qty, const Decimal& price) const {
  Headers headers = _headers(acct);
  headers.emplace_back("content-type", "application/json");
  // The broker takes this call's numbers as texts, unlike the placement's.
  Json change = {{"orderType", "LIMIT"},
                 {"quantity", std::to_string(qty)},
                 {"price", kit::price_text(price)},
                 {"validity", order.validity},
                 {"slTriggerPrice", "0"}};
  return kit::Req("PUT", order_url(acct, broker_order_id)).headers(headers).json(std::move(change));
}

Request Iifl::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  return kit::Req("DELETE", order_url(acct, broker_order_id)).headers(_headers(acct));
}

namespace {
// An order reply read: its refusal, or the id its order item names ("" for none).
struct Verdict {
  std::optional<OrderAck> refused;
  std::string id;
};
Verdict verdict_of(const Response& resp) {
  const Json* result = member(body(resp), "result");
  const Json& item = result ? reader::first_object(*result) : reader::empty_map();
  if (auto why = refused_item(item)) return {kit::ack_rejected(*why), ""};
  if (!_ok(resp)) return {kit::ack_rejected(_err(resp)), ""};
  return {std::nullopt, counted_text(item, "brokerOrderId")};
}
}  // namespace

OrderAck Iifl::parse_place(const Response& resp) const {
  Verdict v = verdict_of(resp);
  if (v.refused) return *v.refused;
  // Accepted without an id, the order may be live: the engine looks for it
  // in the book by its tag rather than call it refused.
  return kit::ack_accepted(v.id.empty() ? std::nullopt : std::optional(v.id), label, kit::NoId::lost);
}

OrderAck Iifl::parse_modify(const Response& resp) const {
  Verdict v = verdict_of(resp);
  if (v.refused) return *v.refused;
  return OrderAck{true, v.id.empty() ? std::nullopt : std::optional(v.id), "", false};
}

OrderAck Iifl::parse_cancel(const Response& resp) const { return parse_modify(resp); }

// ---------------------------------------------------------------- book and positions

Request Iifl::order_book(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, ORDERS)).headers(_headers(acct));
}

Request Iifl::positions(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, POSITIONS)).headers(_headers(acct));
}

std::vector<OrderState> Iifl::parse_order_book(const Response& resp) const {
  const Json& rows = rows_of(resp, "order book");
  maps_only(rows, "order book", resp);
  try {
    return kit::book(BOOK_FIELDS, rows, [](const Json& r) { return exch_of(r) != nullptr; },
                     [](OrderState& s, const Json& r) {
                       if (s.tag == "NA") s.tag.clear();
                       if (s.symbol.empty()) s.symbol = s.exch_token.value_or("");
                       s.exch = *exch_of(r);
                     });
  } catch (const kit::Unreadable& e) {
    throw unreadable("order book", resp, e.detail());
  }
}

// A quantity carried long joins the day's buys, one carried short the day's
// sells, both at the overnight price. The broker's "buyQuantity" already
// holds the carried quantity: it stands alone where the day's is missing.
static const kit::PositionFields POSITION_FIELDS = {
    .label = LABEL, .symbol = {"tradingSymbol"}, .product = {"product"}, .token = {"instrumentId"},
    .bought = {"dayBuyQuantity", "buyQuantity"}, .sold = {"daySellQuantity", "sellQuantity"},
    .bought_value = {"dayBuyValue"}, .sold_value = {"daySellValue"}, .carried = {"overnightQuantity"},
    .carried_rate = {"overnightPrice"}};

std::vector<Position> Iifl::parse_positions(const Response& resp) const {
  return each_row<Position>(rows_of(resp, "positions"), "positions", resp, [&](const Json& r, const std::string& exch) {
    std::optional<Position> p = kit::position_row(POSITION_FIELDS, r);
    if (p->symbol.empty()) p->symbol = p->exch_token.value_or("");
    p->exch = exch;
    return p;
  });
}

// ---------------------------------------------------------------- quotes

std::optional<Request> Iifl::quote(const Account& acct, const std::vector<MasterRow>& syms) const {
  Json items = Json::array();
  for (const MasterRow& row : syms) {
    const auto exch = EXCH.find(std::string_view(row.inst_key).substr(0, row.inst_key.find('|')));
    if (exch == EXCH.end()) continue;
    items.push_back(Json{{"exchange", exch->second}, {"instrumentId", _instrument_id(row)}});
  }
  if (items.empty()) return std::nullopt;
  Headers headers = _headers(acct);
  headers.emplace_back("Content-Type", "application/json");
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, QUOTES))
      .headers(headers)
      .json(std::move(items))
      .build();
}

std::map<std::string, Quote> Iifl::parse_quote(const Response& resp, const std::vector<MasterRow>& syms) const {
  std::map<std::string, Quote> out;
  const Json rows = _ok(resp) ? reader::list_at(body(resp), "result") : Json::array();
  std::map<std::string, const Json*, std::less<>> by_id;
  for (const Json& r : rows)
    if (r.is_object()) by_id[counted_text(r, "instrumentId")] = &r;
  for (const MasterRow& sym : syms) {
    const std::string key = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
    const Json* row = nullptr;
    if (auto it = by_id.find(key); it != by_id.end()) row = it->second;
    // A lone row answers a lone question whatever id it carries.
    else if (rows.size() == 1 && syms.size() == 1)
      row = &rows[0];
    if (!row || !row->is_object()) continue;
    const std::optional<Decimal> bid = best(*row, "bidPrice", "bestBidPrice", "buy");
    const std::optional<Decimal> ask = best(*row, "askPrice", "bestAskPrice", "sell");
    const Json* last = first_given(*row, "ltp", "lastTradedPrice");
    const std::optional<Decimal> ltp = last ? dec(*last) : std::nullopt;
    if (!bid && !ask && !nonzero(ltp)) continue;
    Quote q;
    q.bid = bid;
    q.ask = ask;
    q.ltp = ltp;
    if (sym.tick && !sym.tick->is_zero()) q.tick = *sym.tick;
    out[sym.inst_key] = q;
  }
  return out;
}

// ---------------------------------------------------------------- contract files

std::vector<std::string> Iifl::master_urls() const { return MASTER_URLS; }

namespace {

// An option's strike, which is above zero or none at all.
std::string positive_strike(std::string_view cell) {
  std::string t = kit::strike_text(cell);
  return !t.empty() && Decimal(t) > Decimal(0) ? t : std::string();
}

std::optional<std::int64_t> lot_of(std::string_view cell) { return _int_text(cell); }

std::optional<Decimal> tick_of(std::string_view cell) { return nonzero(dec(cell)); }

// The option type column names futures "XX".
const kit::MasterFields MASTER = {
    .label = LABEL, .exchange = "Exchange", .kind = "Option Type", .underlying = "Underlying Instrument Symbol",
    .expiry = "Expiry", .strike = "Strike Price", .symbol = "Trading Symbol", .symbol_alt = "Instrument ID",
    .token = "Instrument ID", .lot = "Lot Size", .tick = "Tick Size", .exchanges = {{"NSEFO", "NFO"}, {"BSEFO", "BFO"}},
    .kinds = {{"CE", kit::MasterKind::call}, {"PE", kit::MasterKind::put}, {"XX", kit::MasterKind::future}},
    .expiry_of = _expiry, .strike_of = positive_strike, .tick_of = tick_of, .lot_of = lot_of, .upper_underlying = true,
    .needs_token = true, .refuses_wide_rows = true};

}  // namespace

std::vector<MasterRow> Iifl::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

MasterRow Iifl::symbol_for(const Instrument& inst, const Master& master) const {
  const std::string& t = inst.type();
  if (!EXCH.contains(inst.exch()) || (t != "CE" && t != "PE" && t != "FUT"))
    throw BrokerError("IIFL Capital: " + inst.label() + " is not supported here (F&O on NFO / BFO only)");
  return BrokerDriver::symbol_for(inst, master);
}

// ---------------------------------------------------------------- order stream

namespace {
// The broker's user name in the session token's payload; absent when the
// token is no token of this shape. A payload that is JSON but no map is a
// broken session, which fails the attempt.
std::optional<std::string> bridge_user(const std::string& token) {
  const auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  std::string part = token.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  part.append((4 - part.size() % 4) % 4, '=');
  Json payload;
  try {
    payload = loads(kit::b64decode(part));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!payload.is_object())
    throw BrokerError("IIFL Capital: the session token's payload is not a JSON object; log in again");
  std::string user = trim(counted_text(payload, "preferred_username"));
  return user.empty() ? std::nullopt : std::optional(user);
}
}  // namespace

std::optional<StreamSpec> Iifl::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  if (token.empty()) return std::nullopt;
  const std::optional<std::string> user = bridge_user(token);
  if (!user) return std::nullopt;
  StreamSpec spec;
  spec.url = BRIDGE;
  spec.protocol = "mqtt";
  // A fresh client id per connection: the bridge drops the older session
  // of a repeated id. The password and the 20 s keepalive are those the
  // broker's own bridge client, BridgePy, connects with.
  spec.mqtt = Json{{"client_id", "zvexec-" + to_hex(random_bytes(6))},
                   {"username", *user},
                   {"password", "OPENID~~" + token + "~"},
                   {"keepalive", 20},
                   {"topics", Json::array({"prod/updates/order/v1/" + *user, "prod/updates/trade/v1/" + *user})}};
  spec.secrets = {token};
  return spec;
}

// The payload is not read: any message on an order or trade topic means
// the book has changed.
std::string Iifl::stream_event(const StreamMessage&, const std::optional<std::string>& event) const {
  if (event && (event->find("/updates/order/") != std::string::npos ||
                event->find("/updates/trade/") != std::string::npos))
    return "order";
  return "heartbeat";
}

}  // namespace executor::brokers
