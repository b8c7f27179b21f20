/*
 * Turns the engine's accounts, orders and master rows into INDstocks HTTP requests and reads the
 * JSON replies back into the engine's own types. Most calls come as a pair: one method builds a
 * request, the caller sends it, and a parse method reads the reply; login and the full position
 * fetch are coroutines that send for themselves. Login comes first, because the authenticated
 * requests take their header from the access token it returns. The constant tables near the top
 * drive exchange naming, the order book and positions, while small local helpers handle prices
 * with commas, order ids and averages.
 */
#include "executor/brokers/indstocks/indstocks.h"

#include <algorithm>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace indstocks {

// The "exchange" of an order body. NFO and BFO fold into NSE and BSE here, so the segment from
// SEGMENT is what tells a derivative from a share: NFO goes out as NSE with DERIVATIVE, NSE as NSE
// with EQUITY.
const std::map<std::string, std::string, std::less<>> EXCHANGE = {
    {"NFO", "NSE"}, {"BFO", "BSE"}, {"NSE", "NSE"}, {"BSE", "BSE"}};
// Must keep the same keys as EXCHANGE: place looks an exchange up here first and then relies on
// finding it there too.
const std::map<std::string, std::string, std::less<>> SEGMENT = {
    {"NFO", "DERIVATIVE"}, {"BFO", "DERIVATIVE"}, {"NSE", "EQUITY"}, {"BSE", "EQUITY"}};
// Quote codes keep NFO and BFO apart from NSE and BSE, unlike the order body, so this map can't be
// replaced by EXCHANGE.
const std::map<std::string, std::string, std::less<>> QUOTE_PREFIX = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};
// The derivatives file comes first, then equity. Both addresses are built from the API constant
// itself and not through api(), so they take no account into consideration.
const std::array<std::string, 2> MASTER_URLS = {std::string(API) + "/market/instruments?source=fno",
                                                std::string(API) + "/market/instruments?source=equity"};

namespace {
// INDstocks' order status words, trimmed and compared without case; every
// other word is "pending".
const kit::StatusWords STATUS = {{"SUCCESS", BrokerStatus::complete},
                                 {"CANCELLED", BrokerStatus::cancelled},
                                 {"REJECTED", BrokerStatus::rejected},
                                 {"FAILED", BrokerStatus::rejected},
                                 {"ABORTED", BrokerStatus::rejected},
                                 {"EXPIRED", BrokerStatus::cancelled},
                                 {"PARTIALLY FILLED - CANCELLED", BrokerStatus::cancelled},
                                 {"PARTIALLY FILLED - EXPIRED", BrokerStatus::cancelled},
                                 {"O-PENDING", BrokerStatus::open},
                                 {"PENDING", BrokerStatus::open},
                                 {"MODIFIED", BrokerStatus::open},
                                 {"PARTIALLY FILLED", BrokerStatus::open},
                                 {"SL-PENDING", BrokerStatus::open},
                                 {"TRIGGER PENDING", BrokerStatus::open},
                                 {"AMO REQ RECEIVED", BrokerStatus::open},
                                 {"QUEUED", BrokerStatus::pending},
                                 {"PROCESSING", BrokerStatus::pending},
                                 {"INITIATED", BrokerStatus::pending}};

// Quantities and prices come as numbers or as texts with grouping commas.
constexpr kit::As GROUPED = kit::As::grouped_quantity;
// For traded and requested prices in the order book, which may come as texts such as "1,250.50".
constexpr kit::As PRICE = kit::As::grouped_decimal;

// The order book's field names, read by kit::book. The tag comes from "remarks", the same field
// place writes it to; the two must stay in step, or an order whose placement reply gave no id
// can't be matched by its tag.
const kit::BookFields& BOOK = kit::declare({.label = "INDstocks", .id = {"id"}, .status = {"status"},
                                            .side = {"txn_type"}, .qty = {"requested_qty", {}, GROUPED},
                                            .filled = {"traded_qty", {}, GROUPED},
                                            .avg_price = {"traded_price", {}, PRICE},
                                            .price = {"requested_price", {}, PRICE}, .tag = {"remarks"},
                                            .symbol = {"trading_symbol", "name"}, .token = {"security_id"},
                                            .message = {"status_message", "extra_info"}, .statuses = &STATUS});

// The average price takes in the carried value, and the exchange follows
// the underlying: both by hand.
const kit::PositionFields POSITION = {.label = "INDstocks", .symbol = {"symbol"}, .product = {"product"},
                                      .token = {"security_id"}, .bought = {"buy_qty", {}, GROUPED},
                                      .bought_carried = {"cf_buy_qty", {}, GROUPED},
                                      .sold = {"sell_qty", {}, GROUPED}, .sold_carried = {"cf_sell_qty", {}, GROUPED}};

// The text of a reply value without its thousands separators.
std::string without_commas(std::string s) {
  // std::remove only shifts the kept characters forward and returns the new end; erase then cuts
  // the leftover tail. "12,34,567" becomes "1234567".
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  return s;
}
}  // namespace

// The broker's reason comes from "message" or "error". The parse methods also call this for
// replies with a good HTTP status but missing data, so the text may not describe a failure.
std::string _err(const Response& resp) { return kit::error_text(resp, {"message", "error"}); }

// Both halves must hold: HTTP 200 or 201, and a body "status" of "success". A 200 whose body
// reports an error is not accepted.
bool _ok(const Response& resp) { return kit::reply_is(resp, {200, 201}, "status", "success"); }

// Reads a price that may be a number, a text with commas, or "NA". Blank, "NA", unreadable and
// non-finite values all come back as absent, never as zero, so each caller decides what a missing
// price means. "1,234.50" gives 1234.50.
std::optional<Decimal> _price(const Json* v) {
  if (reader::blank(v)) return std::nullopt;
  std::string text = reader::text(*v);
  if (text == "NA") return std::nullopt;
  std::optional<Decimal> d = dec(without_commas(std::move(text)));
  return d && d->is_finite() ? d : std::nullopt;
}

// The text "IndStocks" is the key the driver class is offered under; it differs from the
// lower-case name the constructor sets.
void register_drivers(Registrar& r) { r.add<IndStocks>("IndStocks"); }

}  // namespace indstocks

using namespace indstocks;
using reader::member;
using reader::object_at;
using reader::text_at;

namespace {

// Starts this driver's error messages, so a user with several brokers can see which one refused.
const std::string LABEL = "INDstocks";

// Joins the account's API address, with API as the default, and a path. The path must bring its
// own leading slash, and any query is part of it.
std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "INDstocks", {API_SETTING, API}) + std::string(path);
}

// The price of an order body as a JSON number; a price that is no finite
// number is refused rather than sent as something else.
double body_price(const Decimal& price) {
  if (!price.is_finite()) throw BrokerError(LABEL + ": the price " + price.to_string() + " is not a number");
  return kit::json_number(price);
}

}  // namespace

// Fills the fields of the base driver that describe this broker: how to log in, what to ask the
// user for, and the order limits. No request is made here.
IndStocks::IndStocks() {
  const std::string page(ACCESS_TOKEN_PAGE);
  name = "indstocks";
  label = LABEL;
  login_kind = "token";
  orders_supported = true;
  token_from_exchange = "{token}";
  // These are kept with the account and serve the TOTP login, which needs the first two;
  // totp_login refuses when either is empty.
  cred_fields = {
      {"api_key", "TOTP Client ID", false, false,
       "For the TOTP login: the Client ID the INDstocks API page shows after you set up TOTP."},
      {"mpin", "MPIN", true, false, "For the TOTP login: your INDstocks MPIN."},
      {"totp_secret", "TOTP secret", true, false,
       "For the automatic TOTP login: the secret shown once when you set up TOTP (the text under the QR code)."}};
  // These are typed at login time. The keys "totp" and "access_token" are the names looked up in
  // the login parameters, so a renamed key must change there too.
  login_inputs = {{"totp", "6-digit TOTP code", false, false, "The code from your authenticator app."},
                  {"access_token", "Access token", true, false,
                   "Generate it on the INDstocks API page and paste it here. Paste a fresh one when it expires."}};
  login_methods = totp_methods({"api_key", "mpin"}, LABEL);
  // Pasting a token is added after the TOTP methods, and it asks for "access_token" alone, with
  // none of the saved credentials.
  login_methods.push_back(LoginMethod{
      "token",
      "Paste an access token",
      "Generate a token on the INDstocks API page and paste it here. It ends at 07:00 the next day.",
      {},
      {},
      {"access_token"},
      false,
      false});
  // INDstocks gets the tag in the "remarks" of an order, so these limits bound what can be read
  // back from the order book.
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.static_ip_note = "Register this machine's static IP on the INDstocks API page.";
  setup_steps = {
      "Log in to INDstocks on the web and open the API / developer section of your profile.",
      "Register this machine's static public IP there if INDstocks asks for one.",
      "TOTP login (recommended): click Setup TOTP on " + page +
          ", scan the QR code with your authenticator app, copy the text under it into TOTP secret, and copy the "
          "Client ID it then shows into TOTP Client ID. The secret is shown only once.",
      "Or generate an access token there and paste it here when you log in. Paste a new one each day."};
  has_stream = true;
}

// ---------------------------------------------------------------- headers

Headers IndStocks::_tok_headers(const std::string& token) { return {{"Authorization", token}}; }

// Takes the token that login returned as "access_token" and throws when there is none, so a
// request that needs a session is never built without one.
Headers IndStocks::_headers(const Account& acct) const {
  std::string token = acct.creds.get("access_token");
  if (token.empty()) throw BrokerError(LABEL + ": log in first (paste today's access token)");
  return _tok_headers(token);
}

// The session header plus the JSON content type, for the order calls that post a body. It refuses
// without a session, as _headers does.
Headers IndStocks::_json_headers(const Account& acct) const {
  Headers out = {{"Content-Type", "application/json"}};
  for (auto& h : _headers(acct)) out.push_back(std::move(h));
  return out;
}

// ---------------------------------------------------------------- login and profile

awaitable<TextMap> IndStocks::login(Account acct, Json params, Send send) const {
  // A typed token wins over any TOTP setup saved with the account.
  std::string token = trim(text_at(params, "access_token"));
  // Either saved value is enough to choose the TOTP login. With only one of the two filled in,
  // totp_login then says what is missing, which helps more than being asked to paste a token.
  if (token.empty() && (!acct.creds.get("api_key").empty() || !acct.creds.get("mpin").empty())) {
    Response reply = co_await send(totp_login(acct, params));
    token = parse_totp_login(reply);
  }
  // Reached with an empty token only when nothing was pasted and no TOTP setup is saved, since
  // parse_totp_login throws rather than return an empty one.
  if (token.empty()) throw BrokerError(LABEL + ": paste the access token from the INDstocks API page");
  // Proves the token with a profile call before it is handed back, so a mistyped or expired one
  // fails at login and not at the first order. The header is built from the new token directly,
  // because the account may still hold an old one or none.
  Response checked = co_await send(kit::Req("GET", api(acct, "/user/profile")).headers(_tok_headers(token)));
  TextMap profile = parse_profile(checked);
  // The keys matter: _headers later reads "access_token" from the account's credentials. The
  // client id can't be empty, as parse_profile throws without a user id.
  co_return TextMap{{"access_token", token}, {"client_id", profile.get("client_code")}};
}

// Builds the request that trades the Client ID, MPIN and a TOTP code for a token. The Client ID
// travels in the x-api-key header, the other two in the JSON body. It carries no Authorization
// header, since no session exists yet.
Request IndStocks::totp_login(const Account& acct, const Json& params) const {
  std::string client = trim(acct.creds.get("api_key"));
  std::string mpin = trim(acct.creds.get("mpin"));
  if (client.empty() || mpin.empty()) throw BrokerError(LABEL + ": add your TOTP Client ID and MPIN first");
  // Asked for after the credential check, so a missing MPIN is reported before any trouble with
  // the code.
  std::string code = totp_now(acct, params, LABEL);
  return kit::Req("POST", kit::address(acct, LABEL, {TOKEN_URL_SETTING, TOKEN_URL}))
      .header("x-api-key", client)
      .header("Content-Type", "application/json")
      .json(object_of("mpin", mpin, "totp", code));
}

// Accepts the token at the top level of the reply or inside "data". Success is judged by the HTTP
// status and a non-empty token, not by the "status" word that _ok looks for.
std::string IndStocks::parse_totp_login(const Response& resp) {
  const Json& d = body(resp);
  std::string token = text_at(d, "token");
  if (token.empty()) token = text_at(object_at(d, "data"), "token");
  if ((resp.status != 200 && resp.status != 201) || token.empty())
    throw BrokerError(LABEL + " login failed: " + _err(resp));
  return token;
}

// Uses the session saved with the account, while login asks the same address with a token that is
// not saved yet.
std::optional<Request> IndStocks::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/user/profile")).headers(_headers(acct)).build();
}

// A bad HTTP status, a reply without a "data" object and one without a user id all end in the same
// error, because each leaves the user id empty.
TextMap IndStocks::parse_profile(const Response& resp) const {
  const Json* data = resp.status == 200 || resp.status == 201 ? member(body(resp), "data") : nullptr;
  const std::string user = data && data->is_object() ? text_at(*data, "user_id") : "";
  if (user.empty()) throw BrokerError(LABEL + ": the token was not accepted: " + _err(resp));
  // data can't be null here, since a non-empty user id was read from it. The trim drops the
  // joining space when one of the names is empty.
  std::string name = trim(text_at(*data, "first_name") + " " + text_at(*data, "last_name"));
  return TextMap{{"client_code", to_upper(user)}, {"name", name}};
}

// ---------------------------------------------------------------- orders

std::string IndStocks::_segment(const Instrument& inst) const {
  // The exchange is checked against SEGMENT; place, modify and cancel all get their segment
  // through here.
  return kit::exchange_entry(SEGMENT, inst.exch(), LABEL);
}

// Prefers the broker's own token over the exchange's. With neither, it throws and names the
// instrument by broker symbol or, failing that, by key, so no order goes out without a security
// id.
std::string IndStocks::_security_id(const MasterRow& sym) const {
  const std::string& id = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
  if (id.empty())
    throw BrokerError(LABEL + ": no security_id for " + (!sym.broker_symbol.empty() ? sym.broker_symbol : sym.inst_key));
  return id;
}

// Builds a day-market limit order body; "is_amo" is fixed to false and the order type to LIMIT. A
// BFO future, for example, goes out as exchange BSE, segment DERIVATIVE and the sixteen-nines algo
// id, while an NSE share has EQUITY and five nines.
Request IndStocks::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const Instrument& inst = order.inst;
  std::string segment = _segment(inst);
  // The broker's algo id of a regular order: five nines on NSE, sixteen on BSE.
  const bool bse = inst.exch() == "BSE" || inst.exch() == "BFO";
  // EXCHANGE.at would throw a bare out_of_range for an unknown exchange, so the segment lookup
  // above has to run first.
  Json body = object_of("txn_type", order.side == Side::buy ? "BUY" : "SELL", "exchange", EXCHANGE.at(inst.exch()),
                        "segment", std::move(segment), "product",
                        product(order, "INTRADAY", inst.type() == "EQ" ? "CNC" : "MARGIN"), "order_type", "LIMIT",
                        "limit_price", body_price(order.price), "validity", order.validity, "security_id",
                        _security_id(sym), "qty", order.qty, "is_amo", false, "algo_id",
                        bse ? "9999999999999999" : "99999", "remarks", make_tag(order.tag));
  return kit::Req("POST", api(acct, "/order")).headers(_json_headers(acct)).json(std::move(body));
}

// The new quantity and price come from the arguments, not from the order, which serves only to
// find the segment. The master row is not used, because the order id already names the order.
Request IndStocks::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                          const MasterRow&, std::int64_t qty, const Decimal& price) const {
  std::string segment = _segment(order.inst);
  Headers headers = _json_headers(acct);
  return kit::Req("POST", api(acct, "/order/modify"))
      .headers(headers)
      .json(object_of("segment", std::move(segment), "limit_price", body_price(price), "qty", qty, "order_id",
                      broker_order_id));
}

// Needs just the segment and the broker's order id; price and quantity play no part.
Request IndStocks::cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                          const MasterRow&) const {
  Headers headers = _json_headers(acct);
  return kit::Req("POST", api(acct, "/order/cancel"))
      .headers(headers)
      .json(object_of("segment", _segment(order.inst), "order_id", broker_order_id));
}

namespace {
// The order id of an accepted order reply, or "" when the reply is no
// acceptance or names no order.
std::string accepted_id(const Response& resp) {
  // Tests acceptance first, so an order id inside a refused reply is never taken as a live order.
  if (!_ok(resp)) return "";
  const Json* data = member(body(resp), "data");
  return data && data->is_object() ? text_at(*data, "order_id") : "";
}
}  // namespace

// An accepted placement without an order id may be live at the exchange: it
// is lost, for the engine to find by its tag, never refused and sent again.
OrderAck IndStocks::parse_place(const Response& resp) const {
  // The tests go from the surest outcome down: accepted with an id, accepted without one, refused.
  // A reply with status "success" and an empty "data" object takes the second branch.
  if (std::string id = accepted_id(resp); !id.empty()) return kit::ack_ok(id);
  if (_ok(resp)) return kit::ack_accepted(std::nullopt, label, kit::NoId::lost);
  return kit::ack_rejected(_err(resp));
}

// A modify or cancel counts only with the id it was about: without one it is
// refused, and the order keeps the state the book shows.
OrderAck IndStocks::parse_modify(const Response& resp) const {
  if (std::string id = accepted_id(resp); !id.empty()) return kit::ack_ok(id);
  return kit::ack_rejected(_err(resp));
}

// A cancel reply is read by the same rule as a modify: it succeeds only with an order id.
OrderAck IndStocks::parse_cancel(const Response& resp) const { return parse_modify(resp); }

Request IndStocks::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/order-book")).headers(_headers(acct));
}

// Throws on a failed read instead of returning an empty list, which the caller would take for a
// book with no orders.
std::vector<OrderState> IndStocks::parse_order_book(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError(LABEL + ": could not read the order book: " + _err(resp));
  const Json* rows = member(body(resp), "data");
  // An accepted reply without "data" is an empty book, not an error.
  if (!rows) return {};
  return kit::book(BOOK, *rows);
}

// ---------------------------------------------------------------- funds and positions

Request IndStocks::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/funds")).headers(_headers(acct));
}

namespace {
// A finite amount, or absent: NaN and infinities are no amount to trade on.
std::optional<Decimal> amount_at(const Json& obj, std::string_view key) {
  std::optional<Decimal> d = kit::dec_at(obj, key);
  return d && d->is_finite() ? d : std::nullopt;
}
}  // namespace

// Goes by the HTTP status and a non-empty "data" object, without asking for the "status" word. The
// available amount stays absent when the reply gives no usable figure, so unknown funds don't look
// like zero.
Funds IndStocks::parse_margin(const Response& resp) const {
  const Json* data = resp.status == 200 || resp.status == 201 ? member(body(resp), "data") : nullptr;
  if (!data || !data->is_object() || data->empty())
    throw BrokerError(LABEL + ": could not read funds: " + _err(resp));
  Funds funds;
  funds.available = amount_at(object_at(*data, "detailed_avl_balance"), "option_buy");
  // The fallback when there is no option-buying balance: the "sod_balance" plus funds added less
  // funds withdrawn, where an absent part counts as zero. 10000 with 2500 added and 4000 withdrawn
  // gives 8500. It needs "sod_balance" to be present, so the other two alone never make a balance.
  if (!funds.available && !reader::member_or_null(*data, "sod_balance").is_null()) {
    const Decimal zero(0);
    funds.available = amount_at(*data, "sod_balance").value_or(zero) + amount_at(*data, "funds_added").value_or(zero) -
                      amount_at(*data, "funds_withdrawn").value_or(zero);
  }
  return funds;
}

// Covers the first product only, since one request can name just one; fetch_positions goes through
// them all.
Request IndStocks::positions(const Account& acct) const { return positions_of(acct, POSITION_PRODUCTS[0]); }

Request IndStocks::positions_of(const Account& acct, std::string_view product) const {
  return kit::Req("GET", api(acct, "/portfolio/positions?segment=derivative&product=" + std::string(product)))
      .headers(_headers(acct));
}

// Asks for one product after another and joins the rows. A failed reply throws and drops what was
// gathered, so the caller never mistakes part of the positions for the whole. The account and the
// sender are taken by value, so they stay alive in the coroutine while it waits.
awaitable<std::vector<Position>> IndStocks::fetch_positions(Account acct, Send send) const {
  std::vector<Position> out;
  for (std::string_view product : POSITION_PRODUCTS) {
    Request req = positions_of(acct, product);
    Response resp = co_await send(std::move(req));
    std::vector<Position> rows = parse_positions(read_ok(resp, "positions"));
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  co_return out;
}

namespace {
// The average of one side: today's value and the carried one over both
// quantities (whose sum the table has checked). None when nothing is held.
std::optional<Decimal> side_average(const Json& r, const kit::Field& today, const kit::Field& carried,
                                    std::string_view avg, std::string_view carried_val) {
  const std::int64_t qty = kit::quantity_of(r, today, LABEL), cf = kit::quantity_of(r, carried, LABEL);
  // Also keeps the division below from dividing by zero.
  if (qty + cf == 0) return std::nullopt;
  const Decimal zero(0);
  // The two inputs differ in kind: avg is a price per unit and is multiplied by today's quantity,
  // while carried_val is already a total. With 50 bought today at 100 and 50 carried at a value of
  // 4000, the average is (5000 + 4000) / 100 = 90.
  Decimal v = _price(member(r, avg)).value_or(zero) * Decimal(qty);
  if (cf != 0) v += _price(member(r, carried_val)).value_or(zero);
  return v / Decimal(qty + cf);
}

// Completes a position after the field table has been applied: it needs the net quantity and
// symbol already set. A long position is averaged over its buys and a short one over its sells; a
// flat one gets no average here.
void more_of_position(Position& p, const Json& r) {
  if (p.net_qty > 0)
    p.avg_price = side_average(r, POSITION.bought, POSITION.bought_carried, "buy_avg", "cf_buy_val");
  else if (p.net_qty < 0)
    p.avg_price = side_average(r, POSITION.sold, POSITION.sold_carried, "sell_avg", "cf_sell_val");
  const std::string upper = to_upper(p.symbol);
  // The exchange is worked out from the symbol: those listed in BFO_SYMBOLS are BFO and the rest
  // NFO. The list must be in capitals, as the symbol is raised to capitals before the search, and
  // a new BSE underlying has to be added to it.
  p.exch = std::find(BFO_SYMBOLS.begin(), BFO_SYMBOLS.end(), upper) != BFO_SYMBOLS.end() ? "BFO" : "NFO";
}
}  // namespace

std::vector<Position> IndStocks::parse_positions(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError(LABEL + ": could not read positions: " + _err(resp));
  const Json& data = reader::member_or_null(body(resp), "data");
  // The rows sit under "net_positions" when "data" is an object; otherwise "data" itself is taken
  // as the list.
  const Json& rows = data.is_object() ? reader::member_or_null(data, "net_positions") : data;
  return kit::positions(POSITION, rows, more_of_position);
}

// ---------------------------------------------------------------- quotes

std::string IndStocks::_scrip_code(const MasterRow& row) {
  // The exchange is the part of the key before the first '|'. A key without one is used whole,
  // since substr then runs to the end.
  const std::string exch = row.inst_key.substr(0, row.inst_key.find('|'));
  auto prefix = QUOTE_PREFIX.find(exch);
  const std::string& token = !row.broker_token.empty() ? row.broker_token : row.exch_token;
  // A key starting "NFO|" with token 101 gives "NFO_101". quote sends this code and parse_quote
  // looks the reply up by it, so both must keep using this one method.
  return (prefix == QUOTE_PREFIX.end() ? exch : prefix->second) + "_" + token;
}

// One request covers all the rows, with their codes joined by commas, such as "NFO_101,BFO_202".
std::optional<Request> IndStocks::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  std::string codes;
  for (const MasterRow& row : rows) {
    if (!codes.empty()) codes += ',';
    codes += _scrip_code(row);
  }
  return kit::Req("GET", api(acct, "/market/quotes/mkt")).headers(_headers(acct)).param("scrip-codes", codes).build();
}

namespace {
// A side of the best depth level; no one there (zero) is no price.
std::optional<Decimal> best(const Json& level, std::string_view side) {
  std::optional<Decimal> p = _price(member(object_at(level, side), "price"));
  return p && !p->is_zero() ? p : std::nullopt;
}
}  // namespace

// Unlike the order book and positions, a failed reply gives an empty map and no error. A row the
// reply lacks is left out, so callers must expect fewer quotes than rows.
std::map<std::string, Quote> IndStocks::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  std::map<std::string, Quote> out;
  const Json* data = _ok(resp) ? member(body(resp), "data") : nullptr;
  if (!data || !data->is_object()) return out;
  for (const MasterRow& row : rows) {
    const Json* entry = member(*data, _scrip_code(row));
    if (!entry || !entry->is_object()) continue;
    // Kept in a named variable because top refers to a level inside it and is read below.
    const Json levels = reader::list_at(object_at(*entry, "market_depth"), "depth");
    const Json& top = reader::first_object(levels);
    Quote q;
    q.bid = best(top, "buy");
    q.ask = best(top, "sell");
    q.ltp = _price(member(*entry, "live_price"));
    // The tick comes from the master row, not the reply; a missing or zero one leaves the Quote's
    // own default.
    if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
    // Keyed by the engine's instrument key and not the broker's code, so callers can match quotes
    // to their rows.
    out[row.inst_key] = q;
  }
  return out;
}

}  // namespace executor::brokers
