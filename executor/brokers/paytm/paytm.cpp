/*
 * Talks to Paytm Money's REST API: one set of methods builds requests from an account, an order
 * and a security master row, and the matching parse methods turn the replies into the executor's
 * own types. The caller does the sending, except for a change or a cancel, where a coroutine first
 * reads the order book, takes serial_no and group_id from the order's row and only then sends the
 * real request. Login comes first, since the other account requests carry the session token it
 * yields. Orders and quotes name an instrument by the security id from the master rows, and
 * EXCH_SEG translates the executor's exchange codes to the broker's pairs. Order book and position
 * replies that cannot be read throw instead of passing as empty.
 */
#include "executor/brokers/paytm/paytm.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/quotes.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace paytm {

namespace {
std::string api(std::string_view path) { return std::string(API) + std::string(path); }
}  // namespace

const std::string PLACE = api("/orders/v1/place/regular");
const std::string MODIFY = api("/orders/v1/modify/regular");
const std::string CANCEL = api("/orders/v1/cancel/regular");
const std::string ORDER_BOOK = api("/orders/v1/user/orders");
const std::string POSITIONS = api("/orders/v1/position");
const std::string QUOTE = api("/data/v1/price/live");
const std::string MASTER_URL = api("/data/v1/scrips/security_master.csv");

// Executor exchange code to the broker's pair of exchange and segment: NFO is sent as NSE with D,
// NSE as NSE with E. The transparent comparator lets _pref look up a string_view without making a
// string of it.
const std::map<std::string, ExchSeg, std::less<>> EXCH_SEG = {
    {"NFO", {"NSE", "D"}}, {"BFO", {"BSE", "D"}}, {"NSE", {"NSE", "E"}}, {"BSE", {"BSE", "E"}}};

// The same table turned round, for reading positions: NSE with D gives back NFO. It is filled from
// EXCH_SEG at start-up, so it has to stay below it. The pairs must stay distinct, because a second
// code with the same pair would overwrite the first.
const std::map<ExchSeg, std::string> EXCH_OF = [] {
  std::map<ExchSeg, std::string> out;
  for (const auto& [code, pair] : EXCH_SEG) out[pair] = code;
  return out;
}();

namespace {
// Where an order comes from, among the broker's client's words: the website.
constexpr const char* SOURCE = "W";

// The broker's order status words (any case, trimmed); any other is "pending".
const kit::StatusWords STATUS = {{"successful", BrokerStatus::complete},
                                 {"completed", BrokerStatus::complete},
                                 {"complete", BrokerStatus::complete},
                                 {"traded", BrokerStatus::complete},
                                 {"executed", BrokerStatus::complete},
                                 {"cancelled", BrokerStatus::cancelled},
                                 {"canceled", BrokerStatus::cancelled},
                                 {"expired", BrokerStatus::cancelled},
                                 {"rejected", BrokerStatus::rejected},
                                 {"pending", BrokerStatus::open},
                                 {"open", BrokerStatus::open},
                                 {"modified", BrokerStatus::open},
                                 {"trigger pending", BrokerStatus::open},
                                 {"partially filled", BrokerStatus::open},
                                 {"partially executed", BrokerStatus::open}};

// The reading side of the words side_word() writes; the two have to agree.
const kit::SideWords SIDE = {{"B", Side::buy}, {"S", Side::sell}};

// The description is handed the addresses of STATUS and SIDE, so both tables stand above it and
// live as long as the program.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Paytm Money", .id = {"order_no"},
                                                   .status = {"display_status", "status"}, .side = {"txn_type"},
                                                   .qty = {"quantity"}, .filled = {"traded_qty"},
                                                   .avg_price = {"avg_traded_price"}, .price = {"price"},
                                                   .symbol = {"display_name", "symbol"}, .token = {"security_id"},
                                                   .message = {"reason_description"}, .statuses = &STATUS,
                                                   .sides = &SIDE});

// The average price is over everything bought (or sold); the exchange is
// read by hand from its pair of codes.
const kit::PositionFields POSITION_FIELDS = {.label = "Paytm Money", .symbol = {"display_name", "symbol"},
                                             .product = {"product"}, .token = {"security_id"},
                                             .bought = {"tot_buy_qty"}, .sold = {"tot_sell_qty"},
                                             .bought_value = {"tot_buy_val"}, .sold_value = {"tot_sell_val"},
                                             .needs_value = true};
}  // namespace

std::string _err(const Response& resp) { return kit::error_text(resp, {"message", "error"}); }

// Finds the rows in either shape of reply: a bare list, or an object with the list under "data".
// Anything else gives the empty list, so a caller that must tell a failure from an empty book
// calls book_readable first. The reference points into `resp` or at the static empty list, so it
// must not be used after `resp` is gone.
const Json& _rows(const Response& resp) {
  static const Json none = Json::array();
  if (!resp.json) return none;
  const Json& v = resp.json->is_object() ? reader::member_or_null(*resp.json, "data") : *resp.json;
  return v.is_array() ? v : none;
}

// Gives a date as YYYY-MM-DD, or an empty string when the text is blank or fits none of the
// formats. "30-Jan-2025" becomes "2025-01-30".
std::string _iso_date(std::string_view s) {
  s = trim_view(s);
  if (s.empty()) return "";
  // Only the first ten characters are tried as an ISO date, so a time after it does no harm:
  // "2025-01-30 00:00:00" is read as 2025-01-30. The other formats are given the whole trimmed
  // text.
  if (auto d = kit::strptime(s.substr(0, 10), "%Y-%m-%d")) return kit::iso_date(*d);
  return kit::read_date(s, {"%d-%m-%Y", "%d-%b-%Y", "%d/%m/%Y", "%d%b%Y", "%d-%b-%y", "%d %b %Y"}).value_or("");
}

void register_drivers(Registrar& r) { r.add<Paytm>("Paytm"); }

}  // namespace paytm

using namespace paytm;
using reader::member;
using reader::object_at;
using reader::text_at;
using reader::text_or_empty;

namespace {

const std::string LABEL = "Paytm Money";

// A read reply that may be used: HTTP 200, a JSON body, and no "status" of
// its own other than success. A 200 that reports a failure must never read
// as an empty book.
void book_readable(const Response& resp, std::string_view what) {
  // A missing or null status word is let through and the HTTP status and body decide alone; case
  // and outer spaces do not matter. So a 200 with "Success" passes, and a 200 with "error" throws.
  const Json* word = resp.json ? member(*resp.json, "status") : nullptr;
  const bool failed = word && !word->is_null() && !iequals(trim(reader::text(*word)), "success");
  if (resp.status != 200 || !resp.json || failed)
    throw BrokerError(LABEL + ": could not read " + std::string(what) + ": " + _err(resp));
}

// A decimal that is a finite number.
std::optional<Decimal> finite(const Json& obj, std::string_view key) {
  // A missing price and one that is not finite look the same to the caller: both come back absent.
  auto d = kit::dec_at(obj, key);
  return d && d->is_finite() ? d : std::nullopt;
}

std::string side_word(Side s) { return s == Side::buy ? "B" : "S"; }

}  // namespace

// Fills in what the rest of the executor shows and asks for about this broker: the credential
// fields, the setup steps and the postback notes. The credential names must match those login_url
// and complete_login read, "api_key" and "api_secret".
Paytm::Paytm() {
  const std::string site(DEVELOPER_SITE);
  name = "paytm";
  label = LABEL;
  login_kind = "redirect";
  token_from_exchange = "{token}";
  cred_fields = {{"api_key", "API key", false, true, "From " + site + ", your own Paytm Money API app"},
                 {"api_secret", "API secret", true, true, "The secret of the same app"}};
  // Goes with the order bodies built below, none of which has a member for a tag.
  rules.tag_max = 0;
  rules.static_ip_note = "Register this machine's static IP in your Paytm Money API app.";
  setup_steps = {
      "Log in to " + site + " with your Paytm Money account and create a new app.",
      "Paste the callback address shown on this screen as the app's redirect URL.",
      "Paste the postback address shown on this screen as the app's Postback URL (Paytm Money has no order "
      "websocket, so this is how the executor hears about fills at once).",
      "Register this machine's static public IP in the app if Paytm Money asks for one.",
      "Copy the app's API key and API secret into the fields on this screen."};
  postback = true;
  postback_where = site + " \u2192 your app \u2192 Postback URL";
  postback_note = "Paytm Money has no order websocket, so this is how the executor hears about each fill at once.";
}

// ---------------------------------------------------------------- session headers

std::string Paytm::_token(const Account& acct) const { return kit::session_token(acct, label); }

// The token is taken from the account's session at each call, so a request built after a new login
// carries the new token. Cancel and the two book reads use _jwt instead, which leaves out the
// content type.
Headers Paytm::_headers(const Account& acct) const {
  return {{"Content-Type", "application/json"}, {"x-jwt-token", _token(acct)}};
}

Headers Paytm::_jwt(const Account& acct) const { return {{"x-jwt-token", _token(acct)}}; }

// ---------------------------------------------------------------- login, profile, funds

std::optional<std::string> Paytm::login_url(const Account& acct, const std::string&, const std::string& state) const {
  // The query holds the API key alone unless the caller gives a state.
  Json query = {{"apiKey", acct.creds.get("api_key")}};
  if (!state.empty()) query["state"] = state;
  return kit::address(acct, label, {LOGIN_PAGE_SETTING, LOGIN_PAGE}) + "?" + kit::urlencode(query);
}

// Turns the redirect's parameters into the request that trades the short-lived request token for a
// session. Each missing piece throws before a request is built, so nothing is sent with an empty
// key or secret.
std::optional<Request> Paytm::complete_login(const Account& acct, const Json& params) const {
  // Either spelling of the parameter is taken. The text is trimmed first, so one of spaces alone
  // counts as no token.
  const std::string token = trim(reader::text_of(params, {"requestToken", "request_token"}, reader::Present::counting));
  if (token.empty()) throw BrokerError("Paytm Money: the login did not finish (no requestToken in the redirect)");
  const std::string key = acct.creds.get("api_key"), secret = acct.creds.get("api_secret");
  if (key.empty() || secret.empty()) throw BrokerError("Paytm Money: add your API key and API secret first");
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, api("/accounts/v2/gettoken")))
      .header("Content-Type", "application/json")
      .json(Json{{"api_key", key}, {"api_secret_key", secret}, {"request_token", token}})
      .build();
}

TextMap Paytm::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError("Paytm Money login failed: no reply");
  const Json& b = body(*resp);
  // The token is read from a 200 reply only. Any other status leaves it absent and ends in the
  // throw below, with the broker's own error text.
  std::optional<std::string> token = resp->status == 200 ? kit::given_text(b, "access_token") : std::nullopt;
  if (!token)
    throw BrokerError("Paytm Money login failed: " + (resp->status == 200 ? std::string("no access token") : _err(*resp)));
  TextMap session{{"access_token", *token}};
  // These two tokens are extras: a reply without them still logs in, and the session then lacks
  // their keys.
  for (std::string_view key : {"public_access_token", "read_access_token"})
    if (auto v = kit::given_text(b, key)) session.set(std::string(key), *v);
  return session;
}

std::optional<Request> Paytm::profile(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, api("/accounts/v1/user/details")))
      .headers(_headers(acct))
      .header("Accept-Type", "application/json")
      .build();
}

TextMap Paytm::parse_profile(const Response& resp) const {
  // A status other than 200, a missing or non-object "data" and a missing userId all end in the
  // same error. Once `user` is set, `data` is known to be an object, which is why the last line
  // can use it without another test.
  const Json* data = resp.status == 200 ? member(body(resp), "data") : nullptr;
  std::optional<std::string> user = data && data->is_object() ? kit::given_text(*data, "userId") : std::nullopt;
  if (!user) throw BrokerError("Paytm Money: could not read your profile: " + _err(resp));
  return TextMap{{"client_code", to_upper(*user)}, {"name", trim(kit::given_text(*data, "kycName").value_or(""))}};
}

Request Paytm::margin(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, api("/accounts/v1/funds/summary")))
      .headers(_headers(acct))
      .param("config", "True");
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "Paytm Money", .available = {"trade_balance"}});

Funds Paytm::parse_margin(const Response& resp) const {
  const Json* summary = nullptr;
  if (resp.status == 200 || resp.status == 201) {
    const Json* data = member(body(resp), "data");
    // A missing `data` is an empty one; any other kind than a map holds no summary.
    if (!reader::counts(data)) data = &reader::empty_map();
    summary = data->is_object() ? member(*data, "funds_summary") : nullptr;
  }
  // An empty summary is refused too, so that a reply without figures is reported as unreadable
  // funds and not as a balance.
  if (!summary || !summary->is_object() || summary->empty())
    throw BrokerError("Paytm Money: could not read funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, *summary);
}

// ---------------------------------------------------------------- orders

ExchSeg Paytm::_exch_seg(const Instrument& inst) {
  return kit::exchange_entry(EXCH_SEG, inst.exch(), LABEL);
}

// Prefers the broker's own token and falls back to the exchange's. With neither it throws, so no
// order goes out without a security id. row_token() below follows the same preference, and the two
// should change together.
std::string Paytm::_security_id(const MasterRow& sym) {
  if (!sym.broker_token.empty()) return sym.broker_token;
  if (!sym.exch_token.empty()) return sym.exch_token;
  throw BrokerError("Paytm Money: no security_id for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol));
}

// Only the last word depends on the instrument: "C" for type EQ and "M" for all others, so a
// future or an option is never offered "C".
std::string Paytm::_product(const Order& order) const {
  return product(order, "I", order.inst.type() == "EQ" ? "C" : "M");
}

// Every order goes out as a limit order, so the price is part of each body. The exchange and the
// security id are settled while the body is built, and an instrument without an id throws before
// there is a request to send.
Request Paytm::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const auto [exchange, segment] = _exch_seg(order.inst);
  Json b = {{"txn_type", side_word(order.side)}, {"exchange", exchange}, {"segment", segment}};
  b["product"] = _product(order);
  b["security_id"] = _security_id(sym);
  b["quantity"] = order.qty;
  b["validity"] = order.validity;
  b["order_type"] = "LMT";
  b["price"] = kit::body_price(order.price, LABEL);
  b["source"] = SOURCE;
  b["off_mkt_flag"] = "false";
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, PLACE))
      .headers(_headers(acct))
      .json(std::move(b));
}

namespace {
// The normal market, which a change and a cancel name and a placement does not.
constexpr const char* MARKET_TYPE = "NL";

// A book row's serial number or group id as the whole number the broker's
// client sends (its request types them Integer); one that is none is refused
// before anything goes out. The kit's reader cuts a fraction off, which would
// send a number the book does not hold, so a fraction is refused here, and a
// negative too.
std::int64_t book_number(const Json& v, std::string_view what, const std::string& broker_order_id) {
  // Tells 3.5 from 3.0: cutting 3.5 gives 3, which differs, so it is refused, while 3.0 equals its
  // cut value and goes on to the kit's reader. A NaN differs from itself and is refused as well.
  const bool fraction = v.is_number_float() && std::trunc(v.get<double>()) != v.get<double>();
  std::optional<std::int64_t> n = fraction ? std::nullopt : kit::whole_number(&v);
  // Zero is a valid number here; only a negative or unreadable value falls through to the error.
  if (n && *n >= 0) return *n;
  throw BrokerError(LABEL + ": order " + broker_order_id + " has a " + std::string(what) +
                    " in today's order book that is no whole number (" + cut_utf8(reader::text(v), 40) + ")");
}

// The leading members of a change and a cancel, in the broker's order; the
// source is the placement's.
Json change_head(const Order& order, const ExchSeg& es, std::string product, std::string security_id) {
  return Json{{"source", SOURCE},       {"txn_type", side_word(order.side)}, {"exchange", es.first},
              {"segment", es.second}, {"product", std::move(product)},    {"security_id", std::move(security_id)}};
}
}  // namespace

// The order supplies the instrument, side, product and validity, while the new quantity and price
// come from the arguments. Passing order.qty or order.price here would send the change without its
// new values.
Request Paytm::modify_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                              const MasterRow& sym, std::int64_t qty, const Decimal& price, const Json& serial_no,
                              const Json& group_id) const {
  const ExchSeg es = _exch_seg(order.inst);
  Json b = change_head(order, es, _product(order), _security_id(sym));
  b["quantity"] = qty;
  b["validity"] = order.validity;
  b["order_type"] = "LMT";
  b["price"] = kit::body_price(price, LABEL);
  b["mkt_type"] = MARKET_TYPE;
  // No trigger price: a limit change has none, and the broker's clients leave
  // the member out rather than send a zero.
  b["off_mkt_flag"] = "false";
  b["order_no"] = broker_order_id;
  // An unusable number throws here, while the body is being built, so the broker never gets a
  // change that names the wrong row.
  b["serial_no"] = book_number(serial_no, "serial_no", broker_order_id);
  b["group_id"] = book_number(group_id, "group_id", broker_order_id);
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, MODIFY))
      .headers(_headers(acct))
      .json(std::move(b));
}

// Names the order in full, as a change does, but with the order's own quantity and price, since
// nothing about it is altered.
Request Paytm::cancel_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                              const MasterRow& sym, const Json& serial_no, const Json& group_id) const {
  const ExchSeg es = _exch_seg(order.inst);
  Json b = change_head(order, es, _product(order), _security_id(sym));
  b["quantity"] = order.qty;
  b["validity"] = order.validity;
  b["order_type"] = "LMT";
  b["price"] = kit::body_price(order.price, LABEL);
  b["mkt_type"] = MARKET_TYPE;
  b["off_mkt_flag"] = "false";
  b["order_no"] = broker_order_id;
  b["serial_no"] = book_number(serial_no, "serial_no", broker_order_id);
  b["group_id"] = book_number(group_id, "group_id", broker_order_id);
  return kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, CANCEL)).headers(_jwt(acct)).json(std::move(b));
}

// The broker wants two numbers that stand only in its order book, and this form has no way to send
// the read that would fetch them. It therefore always throws and points to fetch_modify; cancel()
// does the same for fetch_cancel.
Request Paytm::modify(const Account&, const std::string&, const Order&, const MasterRow&, std::int64_t,
                      const Decimal&) const {
  throw BrokerError(
      "Paytm Money: changing an order needs its serial_no and group_id from the order book (use fetch_modify)");
}

Request Paytm::cancel(const Account&, const std::string&, const Order&, const MasterRow&) const {
  throw BrokerError(
      "Paytm Money: cancelling an order needs its serial_no and group_id from the order book (use fetch_cancel)");
}

// A refusal means the order may be tried again, so only a reply that is not a success becomes one.
// A 200 with "success" but no order_no is still an acceptance, marked as having lost its id.
OrderAck Paytm::parse_place(const Response& resp) const {
  const Json& b = body(resp);
  const Json& first = reader::first_object(reader::member_or_null(b, "data"));
  if (!kit::reply_is(resp, {200, 201}, "status", "success")) return kit::ack_rejected(_err(resp));
  // An acceptance that names no order may still be live: never a refusal,
  // which would have the order sent again.
  return kit::ack_accepted(kit::given_text(first, "order_no"), label, kit::NoId::lost);
}

// Accepts a 200 or 201 whose status word is "success" in any case, or missing or blank. The order
// number is optional: a "data" that is empty or no list gives an acceptance without an id. Cancels
// are read by the same rules.
OrderAck Paytm::parse_modify(const Response& resp) const {
  const Json& b = body(resp);
  const std::string word = to_lower(trim(text_at(b, "status")));
  if ((resp.status != 200 && resp.status != 201) || (!word.empty() && word != "success"))
    return kit::ack_rejected(_err(resp));
  const Json& data = reader::member_or_null(b, "data");
  std::string id = data.is_array() && !data.empty() ? text_at(data[0], "order_no") : "";
  return OrderAck{true, id.empty() ? std::nullopt : std::optional(id), "", false};
}

OrderAck Paytm::parse_cancel(const Response& resp) const { return parse_modify(resp); }

// Looks up the row that holds the numbers a change or cancel needs. The book is checked first, so
// a failed read is reported as such and not as a missing order. The row is returned as a copy,
// because the reply it came from ends with _book_row.
Json Paytm::_find_row(const Response& book, const std::string& broker_order_id) const {
  book_readable(book, "the order book");
  for (const Json& r : _rows(book)) {
    if (!r.is_object() || text_at(r, "order_no") != broker_order_id) continue;
    // A row without both numbers is of no use to the caller, so the search stops and ends in the
    // same error as an order that is not found.
    if (reader::blank(member(r, "serial_no")) || reader::blank(member(r, "group_id"))) break;
    return r;
  }
  throw BrokerError("Paytm Money: order " + broker_order_id + " is not in today's order book");
}

// The arguments are taken by value so that they live in the coroutine's own frame while it waits
// for the reply. The Paytm object is not copied and has to outlive the wait.
awaitable<Json> Paytm::_book_row(Account acct, std::string broker_order_id, Send send) const {
  Request req = order_book(acct);
  Response resp = co_await send(std::move(req));
  co_return _find_row(resp, broker_order_id);
}

awaitable<OrderAck> Paytm::fetch_modify(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                        std::int64_t qty, Decimal price, Send send) const {
  // Reads the book anew for each change; nothing is remembered from an earlier one. If the read
  // fails or the row is missing, the exception leaves here and no change is sent. The row is
  // indexed below without a test because _find_row has already turned away blank numbers.
  const Json row = co_await _book_row(acct, broker_order_id, send);
  Request req = modify_request(acct, broker_order_id, order, sym, qty, price, row["serial_no"], row["group_id"]);
  Response resp = co_await send(std::move(req));
  co_return parse_modify(resp);
}

awaitable<OrderAck> Paytm::fetch_cancel(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                        Send send) const {
  // The same two steps as fetch_modify: a failed book read means that no cancel goes out.
  const Json row = co_await _book_row(acct, broker_order_id, send);
  Request req = cancel_request(acct, broker_order_id, order, sym, row["serial_no"], row["group_id"]);
  Response resp = co_await send(std::move(req));
  co_return parse_cancel(resp);
}

// ---------------------------------------------------------------- order book and positions

Request Paytm::order_book(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, ORDER_BOOK)).headers(_jwt(acct));
}

// A readable reply whose "data" is missing or no list counts as a book without orders; only
// book_readable decides what is a failure.
std::vector<OrderState> Paytm::parse_order_book(const Response& resp) const {
  book_readable(resp, "the order book");
  return kit::book(BOOK_FIELDS, _rows(resp));
}

Request Paytm::positions(const Account& acct) const {
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, POSITIONS)).headers(_jwt(acct));
}

std::vector<Position> Paytm::parse_positions(const Response& resp) const {
  book_readable(resp, "positions");
  return kit::positions(POSITION_FIELDS, _rows(resp), [](Position& p, const Json& r) {
    // The broker's pair is turned back into the executor's code, so NSE with D sets NFO. A pair
    // outside the table leaves the position's exchange as the kit set it.
    auto exch = EXCH_OF.find({text_at(r, "exchange"), text_at(r, "segment")});
    if (exch != EXCH_OF.end()) p.exch = exch->second;
  });
}

// ---------------------------------------------------------------- prices

namespace {
// Used both to ask for a quote and to match the answer, so the two sides agree on the id. Unlike
// _security_id it gives an empty string, not an error, when a row has neither token.
const std::string& row_token(const MasterRow& s) { return s.broker_token.empty() ? s.exch_token : s.broker_token; }

std::string kind_of(std::string_view type) {
  if (type == "CE" || type == "PE") return "OPTION";
  if (type == "FUT") return "FUTURE";
  return "EQUITY";
}
}  // namespace

// Builds one instrument's part of the quote request. A key that starts "NFO|NIFTY|CE|" with the
// token 123 gives "NSE:123:OPTION".
std::string Paytm::_pref(const MasterRow& s) {
  // The key's first three parts: exchange, symbol and type.
  std::string_view rest = s.inst_key, parts[3];
  // A key with fewer than three parts leaves the later ones empty, and an empty type is then asked
  // for as EQUITY. Parts after the third are not read.
  for (std::string_view& part : parts) {
    const std::size_t bar = rest.find('|');
    part = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  // An exchange outside the table is sent as it stands, where _exch_seg would be used for an
  // order.
  auto exch = EXCH_SEG.find(parts[0]);
  return (exch == EXCH_SEG.end() ? std::string(parts[0]) : exch->second.first) + ":" + row_token(s) + ":" +
         kind_of(parts[2]);
}

std::optional<Request> Paytm::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  std::string pref;
  for (const MasterRow& r : rows) {
    // The first row is told by its address and not by its content, so a row repeated in the list
    // still gets its comma.
    if (&r != &rows.front()) pref += ',';
    pref += _pref(r);
  }
  return kit::Req("GET", kit::under(acct, label, {API_SETTING, API}, QUOTE))
      .headers(_headers(acct))
      .param("mode", "FULL")
      .param("pref", pref)
      .build();
}

// Gives quotes only for the rows the reply answers; the others are simply absent from the map. A
// reply without a list of rows gives an empty map and no exception, unlike the order book and
// positions.
std::map<std::string, Quote> Paytm::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  // Holds pointers into the reply's own JSON, so it stays local to this call. If a security id
  // comes twice, the later row wins.
  std::unordered_map<std::string, const Json*> by_token;
  for (const Json& r : _rows(resp))
    if (r.is_object()) by_token[text_at(r, "security_id")] = &r;
  std::map<std::string, Quote> out;
  for (const MasterRow& s : rows) {
    auto found = by_token.find(row_token(s));
    if (found == by_token.end()) continue;
    const Json& row = *found->second;
    out[s.inst_key] = kit::depth_quote(object_at(row, "depth"), finite(row, "last_price"), s);
  }
  return out;
}

// ---------------------------------------------------------------- security master

std::vector<std::string> Paytm::master_urls() const { return {MASTER_URL}; }

namespace {
// A zero, unreadable or non-finite tick is reported as absent, so that it cannot pass for a real
// price step.
std::optional<Decimal> tick_of(std::string_view cell) {
  auto d = dec(cell);
  return d && d->is_finite() && !d->is_zero() ? d : std::nullopt;
}

// Without a space both helpers give the whole text: here the search result npos takes everything,
// and in last_word npos + 1 wraps round to 0. "NIFTY 24500 CE" gives "NIFTY" and "CE".
std::string_view first_word(std::string_view s) { return s.substr(0, s.find(' ')); }
std::string_view last_word(std::string_view s) { return s.substr(s.rfind(' ') + 1); }

// Derivatives of NSE and BSE are filed under NFO and BFO, their shares
// under the exchange itself.
std::string paytm_exchange(const kit::MasterCells& c) {
  // On NSE a line of kind ES gives NSE and any other kind gives NFO; BSE gives BSE and BFO in the
  // same way. Another exchange gives an empty string.
  const bool nse = iequals(c.exchange, "NSE");
  if (!nse && !iequals(c.exchange, "BSE")) return "";
  if (iequals(c.kind, "ES")) return nse ? "NSE" : "BSE";
  return nse ? "NFO" : "BFO";
}

// The option type a line names: its own column, else CALL or PUT in the
// name, else the name's last word.
std::string option_type(const kit::MasterCells& c) {
  // The column counts only when it holds exactly CE or PE, in any case. With it blank, "NIFTY
  // 24500 PE" gives "PE" from the last word. That last word is returned unchecked, so it need not
  // be an option type at all.
  std::string type = to_upper(c.option);
  if (type == "CE" || type == "PE") return type;
  const std::string name_upper = to_upper(c.underlying);
  if (name_upper.find("CALL") != std::string::npos) return "CE";
  if (name_upper.find("PUT") != std::string::npos) return "PE";
  return std::string(last_word(name_upper));
}

// A derivative's name begins with its underlying; a share's is the
// company's, so its symbol stands in.
bool paytm_underlying(const kit::MasterCells& c, kit::MasterDraft& d) {
  // Reads the draft's type, so the type must be set before this step runs. It turns no line away,
  // as it returns true each time.
  d.underlying = to_upper(d.type == "EQ" ? c.symbol : first_word(c.underlying));
  return true;
}

// The column names of the security master and the functions that read its cells. "name" serves
// twice, as the source of the underlying and as the second choice for the symbol. The ES entry
// goes with the ES test in paytm_exchange: if the word for shares changes, both must follow.
const kit::MasterFields MASTER = {
    .label = LABEL, .exchange = "exchange", .kind = "instrument_type", .option = "option_type", .series = "series",
    .underlying = "name", .expiry = "expiry_date", .strike = "strike_price", .symbol = "symbol", .symbol_alt = "name",
    .token = "security_id", .lot = "lot_size", .tick = "tick_size", .freeze = "freeze_quantity",
    .names = kit::Names::lower, .exchange_of = paytm_exchange,
    .kinds = kit::derivative_kinds({{"ES", kit::MasterKind::equity}}), .expiry_of = _iso_date, .tick_of = tick_of,
    .needs_token = true, .series_optional = true, .option_of = option_type, .more = paytm_underlying};
}  // namespace

// The address the file came from is ignored, since master_urls gives just one and its columns are
// fixed.
std::vector<MasterRow> Paytm::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

}  // namespace executor::brokers
