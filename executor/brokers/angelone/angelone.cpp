#include "executor/brokers/angelone/angelone.h"

#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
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

namespace angelone {

const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

namespace {
// The status words are those of the common order system; the word stands
// under "status", or "orderstatus" where that is blank.
const kit::BookFields& BOOK_FIELDS =
    kit::smartapi_book("Angel One", {"status", "orderstatus"}, kit::oms_statuses(), kit::Say::always);

// The average price is the net one, else the plain; the P&L is read by hand.
const kit::PositionFields POSITION_FIELDS = {.label = "Angel One", .symbol = {"tradingsymbol"}, .net = {"netqty"},
                                             .product = {"producttype"}, .token = {"symboltoken"},
                                             .exch = {"exchange"}};
}  // namespace

std::string angel_trading_symbol(const Instrument& inst) {
  if (inst.type() == "EQ" || !inst.expiry()) return to_upper(inst.symbol());
  if (inst.exch() != "NFO") return kit::trading_symbol(inst);
  const auto day = *ist_date(inst.expiry());
  char dd_mon_yy[16];
  std::snprintf(dd_mon_yy, sizeof dd_mon_yy, "%02u%s%02d", static_cast<unsigned>(day.day()),
                kit::MONTH_NAMES[static_cast<unsigned>(day.month()) - 1].data(), static_cast<int>(day.year()) % 100);
  std::string out = to_upper(inst.symbol()) + dd_mon_yy;
  if (inst.type() == "FUT") return out + "FUT";
  return out + inst.strike().value_or("") + inst.type();
}

void register_drivers(Registrar& r) { r.add<AngelOne>("AngelOne"); }

}  // namespace angelone

using namespace angelone;
using reader::member;
using reader::object_at;
using reader::text_at;
using kit::dec_at;
using kit::price_at;

namespace {

constexpr std::string_view BEARER = "Bearer ";

// A token as the broker's headers take it: without a "Bearer " of its own.
std::string bare_token(std::string token) {
  if (std::string_view(token).starts_with(BEARER)) token.erase(0, BEARER.size());
  return token;
}

// Success is HTTP 200 with "status" the JSON value true: the word "true" or
// the number 1 is not.
bool _ok(const Response& resp) {
  const Json* status = member(body(resp), "status");
  return resp.status == 200 && status && status->is_boolean() && status->get<bool>();
}

std::string _err(const Response& resp) { return kit::error_text(resp, {"message"}, {"errorcode", "errorCode"}); }

std::string exchange_of(std::string_view exch) { return kit::exchange_entry(EXCH, exch, "Angel One"); }

// The rows under "data" of a read that succeeded: missing, null or empty
// data is an empty book; any other shape is no book at all.
const Json& data_rows(const Response& resp, const std::string& what) {
  if (!_ok(resp)) throw BrokerError("Angel One " + what + ": " + _err(resp));
  if (const Json* rows = kit::rows_or_none(body(resp), "data")) return *rows;
  throw BrokerError("Angel One " + what + ": the reply's data is no list");
}

}  // namespace

AngelOne::AngelOne() {
  const std::string site(DEVELOPER_SITE);
  name = "angelone";
  daily_reset = DailyReset{5, 0};
  label = "Angel One";
  login_kind = "totp";
  single_session = true;
  app_redirect = true;
  book_min_gap_s = 1.1;
  cred_fields = {{"api_key", "SmartAPI key", false, true, "From " + site + ", your own SmartAPI app"},
                 {"pin", "Login PIN", true, true, ""},
                 {"totp_secret", "TOTP secret", true, false,
                  "The key shown when you enable TOTP for SmartAPI (the text under the QR code). Leave it empty to type "
                  "the 6-digit code at each login instead."}};
  login_inputs = {{"totp", "6-digit TOTP code", false, false,
                   "Only if you did not save the TOTP secret: the code from your authenticator app."}};
  login_methods = totp_methods({"api_key", "pin"}, "Angel One");
  rules.static_ip_note = "Register this machine's static IP in your SmartAPI app profile.";
  setup_steps = {
      "Sign in at " + site + " with your Angel One client code and create a new Trading API app.",
      "Enter this machine's static public IP in the app (SmartAPI needs it), and the Redirect URL shown on this page "
      "(the form asks for one; the TOTP login doesn't send anything back to it).",
      "Copy the app's API key into the field here, and put your Angel One client code in the account's client code.",
      "Enable TOTP at " + site + "/enable-totp and copy the secret shown under the QR code, or type the 6-digit code "
      "each time you log in.",
      "Enter your 4-digit login PIN, then save and log in."};
  token_from_exchange = "{token}";
  has_stream = true;
}

// ---------------------------------------------------------------- headers and login

Headers AngelOne::_base_headers(const Account& acct) const {
  const std::string key = acct.creds.get("api_key");
  if (key.empty()) throw BrokerError("Angel One: add your SmartAPI key first");
  return {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"X-UserType", "USER"},
          {"X-SourceID", "WEB"},                {"X-ClientLocalIP", acct.source_ip}, {"X-ClientPublicIP", acct.source_ip},
          {"X-MACAddress", acct.mac},           {"X-PrivateKey", key}};
}

Headers AngelOne::_headers(const Account& acct) const {
  const std::string token = bare_token(acct.creds.get("access_token"));
  if (token.empty()) throw BrokerError("Angel One: log in first (today's session is missing)");
  Headers h = _base_headers(acct);
  h.emplace_back("Authorization", std::string(BEARER) + token);
  return h;
}

std::optional<Request> AngelOne::complete_login(const Account& acct, const Json& params) const {
  std::string client = acct.client_code.empty() ? acct.creds.get("client_code") : acct.client_code;
  client = to_upper(trim(client));
  const std::string pin = acct.creds.get("pin");
  if (client.empty() || pin.empty()) throw BrokerError("Angel One: add your client code and PIN first");
  std::string code = trim(reader::text_or_empty(member(params, "totp")));
  if (code.empty()) {
    std::string secret = acct.creds.get("totp_secret");
    std::erase(secret, ' ');
    secret = to_upper(secret);
    if (secret.empty())
      throw NeedInput("Enter the 6-digit code from your authenticator app",
                      {TextMap{{"name", "totp"}, {"label", "TOTP code"}, {"secret", "0"}}});
    // The generator's own complaint names nothing the user can act on.
    std::optional<std::string> now = totp_code(std::move(secret), std::time(nullptr));
    if (!now) throw BrokerError("Angel One: the TOTP secret is not valid, copy it again from SmartAPI");
    code = std::move(*now);
  }
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, LOGIN))
      .headers(_base_headers(acct))
      .json(Json{{"clientcode", client}, {"password", pin}, {"totp", code}})
      .build();
}

TextMap AngelOne::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError("Angel One login failed: no reply");
  const Json& data = object_at(body(*resp), "data");
  const bool ok = _ok(*resp);
  const std::string token = ok ? bare_token(reader::text_or_empty(member(data, "jwtToken"))) : "";
  if (token.empty()) throw BrokerError("Angel One login failed: " + (ok ? std::string("no access token") : _err(*resp)));
  TextMap out{{"access_token", token}};
  if (const Json* v = member(data, "refreshToken"); reader::counts(v)) out.set("refresh_token", reader::text(*v));
  if (const Json* v = member(data, "feedToken"); reader::counts(v)) out.set("feed_token", reader::text(*v));
  return out;
}

std::optional<Request> AngelOne::profile(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, PROFILE)).headers(_headers(acct)).build();
}

TextMap AngelOne::parse_profile(const Response& resp) const {
  const Json& data = object_at(body(resp), "data");
  const std::string client = text_at(data, "clientcode");
  if (!_ok(resp) || client.empty()) throw BrokerError("Angel One profile: " + _err(resp));
  TextMap out{{"client_code", client}, {"name", text_at(data, "name")}};
  if (std::string email = text_at(data, "email"); !email.empty()) out.set("email", email);
  return out;
}

Request AngelOne::margin(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, RMS)).headers(_headers(acct));
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds(
    {.label = "Angel One", .available = {"net", "availablecash"}, .used = {"utiliseddebits"}});

Funds AngelOne::parse_margin(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError("Angel One funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, object_at(body(resp), "data"));
}

// ---------------------------------------------------------------- orders

std::string AngelOne::_product(const Order& order) const {
  return product(order, "INTRADAY", order.inst.type() == "EQ" ? "DELIVERY" : "CARRYFORWARD");
}

Request AngelOne::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json b = {{"variety", "NORMAL"},
            {"tradingsymbol", sym.broker_symbol},
            {"symboltoken", sym.broker_token},
            {"transactiontype", order.side == Side::buy ? "BUY" : "SELL"},
            {"exchange", exchange_of(order.inst.exch())},
            {"ordertype", "LIMIT"},
            {"producttype", _product(order)},
            {"duration", order.validity},
            {"price", dec_str(order.price)},
            {"squareoff", "0"},
            {"stoploss", "0"},
            {"triggerprice", "0"},
            {"quantity", std::to_string(order.qty)},
            {"ordertag", make_tag(order.tag)}};
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDER) + "/placeOrder")
      .headers(_headers(acct))
      .json(std::move(b));
}

Request AngelOne::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                         const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  Json b = {{"variety", "NORMAL"},
            {"orderid", broker_order_id},
            {"ordertype", "LIMIT"},
            {"producttype", _product(order)},
            {"duration", order.validity},
            {"price", dec_str(price)},
            {"triggerprice", "0"},
            {"quantity", std::to_string(qty)},
            {"tradingsymbol", sym.broker_symbol},
            {"symboltoken", sym.broker_token},
            {"exchange", exchange_of(order.inst.exch())}};
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDER) + "/modifyOrder")
      .headers(_headers(acct))
      .json(std::move(b));
}

Request AngelOne::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                         const MasterRow&) const {
  Headers headers = _headers(acct);
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, ORDER) + "/cancelOrder")
      .headers(headers)
      .json(Json{{"variety", "NORMAL"}, {"orderid", broker_order_id}});
}

OrderAck AngelOne::parse_place(const Response& resp) const {
  const Json* id = member(object_at(body(resp), "data"), "orderid");
  if (_ok(resp) && reader::counts(id)) return kit::ack_ok(reader::text(*id));
  return kit::ack_rejected(_err(resp));
}

awaitable<OrderAck> AngelOne::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  Request req = place(acct, order, sym);
  Response resp = co_await send(std::move(req));
  co_return kit::place_outcome(parse_place(resp), resp, _ok(resp), label);
}

// ---------------------------------------------------------------- book, positions and quotes

Request AngelOne::order_book(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, ORDER) + "/getOrderBook").headers(_headers(acct));
}

std::vector<OrderState> AngelOne::parse_order_book(const Response& resp) const {
  const Json& rows = data_rows(resp, "order book");
  // A row that is no map cannot be read, and passing over it would hide an order.
  for (const Json& r : rows)
    if (!r.is_object()) throw BrokerError("Angel One order book: a row is not an object");
  return kit::book(BOOK_FIELDS, rows);
}

Request AngelOne::positions(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, ORDER) + "/getPosition").headers(_headers(acct));
}

std::vector<Position> AngelOne::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, data_rows(resp, "positions"), [](Position& p, const Json& r) {
    p.avg_price = price_at(r, "avgnetprice");
    if (!p.avg_price) p.avg_price = dec_at(r, "netprice");
    p.pnl = dec_at(r, "pnl");
    if (!p.pnl) {
      const Json* realised = member(r, "realised");
      const Json* unrealised = member(r, "unrealised");
      if (!reader::blank(realised) || !reader::blank(unrealised))
        p.pnl = dec_at(r, "realised").value_or(Decimal(0)) + dec_at(r, "unrealised").value_or(Decimal(0));
    }
  });
}

namespace {
std::string exchange_part(const MasterRow& row) { return exchange_of(row.inst_key.substr(0, row.inst_key.find('|'))); }
}  // namespace

std::optional<Request> AngelOne::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  if (rows.empty()) return std::nullopt;
  Json tokens = Json::object();
  for (const MasterRow& row : rows) tokens[exchange_part(row)].push_back(row.broker_token);
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, QUOTE))
      .headers(_headers(acct))
      .json(Json{{"mode", "FULL"}, {"exchangeTokens", std::move(tokens)}})
      .build();
}

std::map<std::string, Quote> AngelOne::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  std::map<std::string, Quote> out;
  if (!_ok(resp)) return out;
  const Json rows_fetched = reader::list_at(object_at(body(resp), "data"), "fetched");
  std::unordered_map<std::string, const Json*> fetched;
  for (const Json& q : rows_fetched)
    if (q.is_object()) fetched[text_at(q, "exchange") + "|" + text_at(q, "symbolToken")] = &q;
  for (const MasterRow& row : rows) {
    auto it = fetched.find(exchange_part(row) + "|" + row.broker_token);
    if (it == fetched.end()) continue;
    const Json& depth = object_at(*it->second, "depth");
    Quote q;
    q.bid = price_at(reader::first_object(reader::list_at(depth, "buy")), "price");
    q.ask = price_at(reader::first_object(reader::list_at(depth, "sell")), "price");
    q.ltp = dec_at(*it->second, "ltp");
    if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
    out[row.inst_key] = q;
  }
  return out;
}

// ---------------------------------------------------------------- order stream

std::optional<StreamSpec> AngelOne::stream_spec(const Account& acct) const {
  std::optional<StreamSpec> spec =
      kit::bearer_stream(acct, label, {STREAM_SETTING, STREAM}, bare_token(acct.creds.get("access_token")));
  if (spec) spec->ping_text = "ping";
  return spec;
}

std::string AngelOne::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  if (kit::keepalive(text)) return "heartbeat";
  const Json msg = loads_or_discarded(text);
  if (msg.is_discarded() || !msg.is_object()) return "other";
  // "AB00" is the stream's own keep-alive.
  if (to_upper(text_at(msg, "order-status")) == "AB00") return "heartbeat";
  const std::string code = text_at(msg, "status-code");
  if (code == "401" || code == "403") return "auth_failed";
  return "order";
}

// ---------------------------------------------------------------- symbols and master

std::vector<std::string> AngelOne::master_urls() const { return {std::string(MASTER_URL)}; }

namespace {
// Strikes and ticks in paise, as rupees in plain form.
std::optional<Decimal> rupees(std::string_view paise) {
  auto d = dec(paise);
  if (!d || !d->is_finite()) return std::nullopt;
  return (*d / Decimal(100)).normalize();
}

// A strike of zero or less (the file writes "-1.000000" where it has none)
// names no option that can be traded.
std::string angel_strike(std::string_view cell) {
  auto d = rupees(cell);
  return d && *d > Decimal(0) ? dec_str(*d) : std::string();
}

std::optional<Decimal> angel_tick(std::string_view cell) {
  auto d = rupees(cell);
  return d && !d->is_zero() ? d : std::nullopt;
}

// Options tell a call from a put only by their symbol's last two letters.
const kit::MasterFields MASTER_FIELDS = {
    .label = "Angel One", .exchange = "exch_seg", .kind = "instrumenttype", .underlying = "name", .expiry = "expiry",
    .strike = "strike", .symbol = "symbol", .token = "token", .lot = "lotsize", .tick = "tick_size",
    .kinds = {{"FUT", kit::MasterKind::future}, {"OPT", kit::MasterKind::option}}, .kind_letters = 3,
    .expiry_layout = "%d%b%Y", .strike_of = angel_strike, .tick_of = angel_tick, .exchange_cased = true};
}  // namespace

// The file runs to 200,000 rows and tens of megabytes: it is read object by
// object (no document of the whole file), keeping only NFO and BFO futures
// and options.
std::vector<MasterRow> AngelOne::parse_master(const std::string&, const std::string& content) const {
  return kit::master_objects(MASTER_FIELDS, content);
}

MasterRow AngelOne::symbol_for(const Instrument& inst, const Master& master) const {
  std::optional<MasterRow> row = master.find(inst.key());
  if (!row && inst.exch_token() && !inst.exch_token()->empty())
    row = MasterRow{inst.key(), angel_trading_symbol(inst), *inst.exch_token(), *inst.exch_token(), inst.lot_size(),
                    std::nullopt, 0};
  if (!row || row->broker_token.empty()) throw BrokerError(inst.label() + " is not in Angel One's symbol list today");
  return std::move(*row);
}

}  // namespace executor::brokers
