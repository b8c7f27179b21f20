/*
 * Builds Samco's HTTP requests and judges the replies, nearly always through _ok. Login runs
 * complete_login, then parse_login, whose session holds the token that _headers sends and the
 * account details that fetch_profile later reports. Order requests are limit orders with quantity
 * and price written as text; a refusal comes back as a rejected ack, while a failed login or read
 * throws BrokerError. Order replies share order_number, and cancel replies are read exactly as
 * modify replies are.
 */
#include "executor/brokers/samco/samco.h"

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace samco {

// The keys are the executor's exchange codes and the values are what place sends as "exchange";
// they happen to be equal today, but only the values belong to Samco.
const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

// The HTTP status alone is not enough: the body's "status" must say success as well, so a 200 that
// reports a failure is treated as one.
bool _ok(const Response& resp) { return kit::reply_is(resp, {200, 201}, "status", "success"); }

std::string _err(const Response& resp) {
  return kit::error_text(resp, {"statusMessage", "message"}, {"errorCode"}, reader::Present::counting);
}

// The order of the tests matters, since the login words must win over the looser ones below.
// "Session not found" stops at the first test, "No orders found" passes the second, and "Positions
// not found" passes the third.
bool _empty(const Response& resp) {
  const std::string message = to_lower(reader::text_at(body(resp), "statusMessage"));
  // "User not found" or "Session not found" is a refused login, never an
  // empty book: only a message that names an empty result of the read
  // counts.
  if (kit::holds_any(message, {"session", "token", "login", "key"})) return false;
  if (kit::holds_any(message, {"no order", "no record", "no data", "no position"})) return true;
  // "not found" alone is too vague, so it counts only beside a word for the thing that was read. A
  // message that matches nothing is not an empty result.
  return kit::holds_any(message, {"not found"}) && kit::holds_any(message, {"order", "record", "data", "position"});
}

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Samco", {API_SETTING, API}) + std::string(path);
}

void register_drivers(Registrar& r) { r.add<Samco>("Samco"); }

}  // namespace samco

using namespace samco;
using reader::member;
using reader::text_at;

namespace {

const std::string LABEL = "Samco";

}  // namespace

Samco::Samco() {
  name = "samco";
  label = LABEL;
  // Login needs only the two stored keys; complete_login ignores its params, so nothing is typed
  // at login time.
  login_kind = "keys";
  orders_supported = true;
  cred_fields = {{"api_key", "API key", true, true, "The API key Samco emailed when you created your Trade API app"},
                 {"api_secret", "API secret", true, true, "The API secret shown once when you created the app"}};
  rules.tag_max = 0;
  rules.supports_quote = false;
  rules.static_ip_note =
      "Samco accepts orders only from the static IPs on your Trade API dashboard (Static IPs page; one change per 7 "
      "days).";
  setup_steps = {
      "Subscribe to Samco's Trade API, then log in on the Trade API's login page (" + std::string(LOGIN_PAGE) + ").",
      "Create an app (an OTP goes to your mobile and email). Samco emails the API key; the API secret is shown once: "
      "copy it then.",
      "On the Static IPs page, add this machine's static public IP as the primary IP (a second machine as the "
      "secondary IP).",
      "Paste the API key and API secret here exactly as Samco gave them, save, then click Log in.",
      "The login page above is the dashboard Samco's documentation names; if it has moved, log in from Samco's "
      "Trade API page (www.samco.in/trade-api)."};
}

// The session token travels in a header of its own, without a "Bearer" prefix. The key
// "access_token" is the one parse_login stores it under.
Headers Samco::_headers(const Account& acct) const {
  return {{"x-session-token", kit::session_token(acct, label, "access_token", kit::Blanks::cut)},
          {"Content-Type", "application/json"},
          {"Accept", "application/json"}};
}

// ---------------------------------------------------------------- login, profile, funds

std::optional<Request> Samco::complete_login(const Account& acct, const Json&) const {
  // Trimmed first, so a value of blanks alone is refused before any request is built.
  const std::string key = trim(acct.creds.get("api_key")), secret = trim(acct.creds.get("api_secret"));
  if (key.empty() || secret.empty()) throw BrokerError("Samco: add your API key and API secret first");
  // The headers are set by hand because _headers needs a session, which this very call is meant to
  // obtain.
  return kit::Req("POST", api(acct, "/session/token"))
      .header("Content-Type", "application/json")
      .header("Accept", "application/json")
      .json(Json{{"apiKey", key}, {"apiSecret", secret}})
      .build();
}

TextMap Samco::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError("Samco login failed: no reply");
  const bool ok = _ok(*resp);
  const Json& b = body(*resp);
  // The token is looked for only in a successful reply, so a refusal that happens to carry one
  // cannot open a session.
  std::optional<std::string> token = ok ? kit::given_text(b, "sessionToken") : std::nullopt;
  // A success without a token gets its own wording, because _err would be searching a successful
  // reply for a failure.
  if (!token) throw BrokerError("Samco login failed: " + (ok ? std::string("no session token") : _err(*resp)));
  TextMap session{{"access_token", *token}};
  // The account id and name are optional and their absence does not fail the login. They are kept
  // here because fetch_profile makes no call that returns them.
  if (auto id = kit::given_text(b, "accountID")) session.set("client_code", to_upper(*id));
  if (auto holder = kit::given_text(b, "accountName")) session.set("account_name", *holder);
  return session;
}

awaitable<TextMap> Samco::fetch_profile(Account acct, Send send) const {
  // Samco has no profile call: the funds call proves the new session.
  Request req = margin(acct);
  Response resp = co_await send(std::move(req));
  // Only _ok is asked, not parse_margin, so an account whose reply lacks "equityLimit" can still
  // log in.
  if (!_ok(resp)) throw BrokerError("Samco: could not read your account: " + _err(resp));
  // The id from the login reply comes first; the account's own client_code stands in when that
  // reply gave none.
  std::string code = acct.creds.get("client_code");
  if (code.empty()) code = acct.client_code;
  co_return TextMap{{"client_code", to_upper(code)}, {"name", acct.creds.get("account_name")}};
}

Request Samco::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/limit/getLimits")).headers(_headers(acct));
}

// The total is read from Samco's own gross figure instead of being added up from the other two,
// unlike Sahi's parse_margin.
static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "Samco", .available = {"netAvailableMargin"},
                                                    .used = {"marginUsed"}, .total = {"grossAvailableMargin"},
                                                    .parts_make_total = false});

Funds Samco::parse_margin(const Response& resp) const {
  const Json* limits = member(body(resp), "equityLimit");
  // Only the "equityLimit" object is read, and it must be present even in a successful reply;
  // otherwise the read is refused rather than shown as empty funds.
  if (!_ok(resp) || !limits || !limits->is_object()) throw BrokerError("Samco: could not read funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, *limits);
}

// ---------------------------------------------------------------- orders

std::string Samco::_product(const Order& order) {
  // An EQ instrument chooses between MIS and CNC, any other type between MIS and NRML.
  return product(order, "MIS", order.inst.type() == "EQ" ? "CNC" : "NRML");
}

namespace {
// The order number of a reply: "orderNumber", else "ordernumber".
std::optional<std::string> order_number(const Response& resp) {
  const Json& b = body(resp);
  // Both spellings are accepted, the camel-case one first; place, modify and cancel replies all go
  // through here.
  if (auto n = kit::given_text(b, "orderNumber")) return n;
  return kit::given_text(b, "ordernumber");
}
}  // namespace

Request Samco::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json b = {{"symbolName", sym.broker_symbol}, {"exchange", kit::exchange_entry(EXCH, order.inst.exch(), label)}};
  b["transactionType"] = order.side == Side::buy ? "BUY" : "SELL";
  // A limit order whatever the order says, so order.price must hold a real price.
  b["orderType"] = "L";
  // Quantity and price go out as strings, the price in rupees: 75 at 101.25 is sent as "75" and
  // "101.25", with no paise step.
  b["quantity"] = std::to_string(order.qty);
  b["price"] = dec_str(order.price);
  b["orderValidity"] = order.validity;
  b["productType"] = _product(order);
  b["afterMarketOrderFlag"] = "NO";
  return kit::Req("POST", api(acct, "/order/placeOrder")).headers(_headers(acct)).json(std::move(b));
}

OrderAck Samco::parse_place(const Response& resp) const {
  std::optional<std::string> number = order_number(resp);
  // Success and an order number are both needed for an ok ack; either one alone falls through to
  // the rejection below.
  if (_ok(resp) && number) return kit::ack_ok(*number);
  std::string message = _err(resp);
  // The order's own rejection reason is a separate field that _err does not look at, so it is
  // appended after the general message.
  if (auto reason = kit::given_text(body(resp), "rejectionReason")) message += ": " + *reason;
  return kit::ack_rejected(message);
}

awaitable<OrderAck> Samco::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  // A success without an order number may be a live order: lost, so that
  // the book decides instead of a second placement.
  co_return co_await kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send),
                                         _ok);
}

Request Samco::modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow&,
                      std::int64_t qty, const Decimal& price) const {
  // The new quantity and price come from the arguments; order supplies only the validity.
  Json b = {{"orderType", "L"},
            {"quantity", std::to_string(qty)},
            {"price", dec_str(price)},
            {"orderValidity", order.validity}};
  // The id is the broker's text: one path segment, whatever it holds.
  return kit::Req("PUT", api(acct, "/order/modifyOrder/" + kit::quote(broker_order_id, "")))
      .headers(_headers(acct))
      .json(std::move(b));
}

OrderAck Samco::parse_modify(const Response& resp) const {
  if (!_ok(resp)) return kit::ack_rejected(_err(resp));
  // The number may be missing here: the change still counts as accepted, with no id in the ack.
  return OrderAck{true, order_number(resp), "", false};
}

Request Samco::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  // The id goes as the "orderNumber" parameter, not in the path as modify has it.
  return kit::Req("DELETE", api(acct, "/order/cancelOrder"))
      .headers(_headers(acct))
      .param("orderNumber", broker_order_id);
}

// A change to parse_modify therefore changes how cancellations are judged too.
OrderAck Samco::parse_cancel(const Response& resp) const { return parse_modify(resp); }

}  // namespace executor::brokers
