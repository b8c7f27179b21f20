/*
 * Turns the executor's calls into HTTP requests for Sahi and reads the replies back, with
 * BrokerError for a failed login or read and a rejected ack for a refused order. Login sends the
 * key pair to the token service; the token it returns is kept as "access_token", which _headers
 * needs for every later call, so login must come first. Builders such as place and modify send
 * nothing themselves: they return a Request, and the matching parse method gets the Response.
 * Money is whole paise on the wire and Decimal rupees inside, converted in one place each way.
 */
#include "executor/brokers/sahi/sahi.h"

#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace sahi {

const Decimal PAISE(100);

// The keys also gate symbol_for, which passes SEG.contains to its lookup, so an exchange added
// here affects both order placement and symbol lookup.
const std::map<std::string, std::string, std::less<>> SEG = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

namespace {
// NaN and infinity count as absent, so that a single odd amount cannot spoil a sum such as the one
// in parse_margin.
std::optional<Decimal> rupees_of(std::optional<Decimal> d) {
  if (!d || !d->is_finite()) return std::nullopt;
  return *d / PAISE;
}
}  // namespace

std::optional<Decimal> _rupees(const Json* v) { return rupees_of(v ? dec(*v) : std::nullopt); }
std::optional<Decimal> _rupees(std::string_view v) { return rupees_of(dec(v)); }

std::int64_t _paise(const Decimal& p) {
  try {
    return (p * PAISE).to_integral(Rounding::half_even).to_int64();
  } catch (const DecimalError&) {
    // A price from outside may carry an exponent that would spell out a
    // million digits: only a short one is written out in full.
    const bool short_enough = p.is_finite() && p.adjusted() > -40 && p.adjusted() < 40;
    throw BrokerError("Sahi: the price " + (short_enough ? p.to_plain_string() : p.to_string()) + " cannot be sent");
  }
}

std::string _err(const Response& resp) {
  // A refusal may carry "code": 0 or false, which names no code.
  return kit::error_text(resp, {"message"}, {"code"}, reader::Present::counting);
}

// The path is appended as it stands, so it must begin with "/" and any outside text in it must be
// quoted first, as order_path does.
std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Sahi", {API_SETTING, API}) + std::string(path);
}

void register_drivers(Registrar& r) { r.add<Sahi>("Sahi"); }

}  // namespace sahi

using namespace sahi;
using reader::blank;
using reader::member;
using reader::text_at;

namespace {

const std::string LABEL = "Sahi";

const std::string APPROVE_HINT = ": approve the key in Sahi's API Dashboard first (a Regular key needs it every day)";

}  // namespace

Sahi::Sahi() {
  name = "sahi";
  label = LABEL;
  login_kind = "totp";
  orders_supported = true;
  has_stream = true;
  cred_fields = {
      {"key_id", "API key id", false, true,
       "Sahi web: your profile > API Dashboard. Key ids begin with the short prefix the dashboard shows."},
      {"secret", "API key secret", true, true,
       "Begins with the secret prefix the dashboard shows; Sahi shows it only once, when the key is created."},
      {"totp_secret", "TOTP secret", true, false,
       "For a TOTP key: the text under the QR code, so each login needs nothing typed"}};
  login_methods = totp_methods({"key_id", "secret"}, LABEL);
  // _mint compares the id "regular" to decide that no code is sent, so the two strings must change
  // together.
  login_methods.push_back(LoginMethod{
      "regular",
      "Regular key (approve it in Sahi each day)",
      "A Regular key must be approved every trading day in Sahi's API Dashboard (Approve button) before it can log in.",
      {"key_id", "secret"},
      {"key_id", "secret"},
      {},
      false,
      false});
  // The bodies that place and modify build carry no tag field.
  rules.tag_max = 0;
  rules.supports_quote = false;
  rules.static_ip_note =
      "Sahi accepts order calls only from the static IPs registered in your Sahi account (two slots; a slot is "
      "locked for 7 days after it takes an address).";
  setup_steps = {
      "In Sahi web, open your profile > API Dashboard > Create API key. Choose the TOTP type (recommended: it logs in "
      "by itself each day) and the scopes orders.write, orders.read, positions.read, funds.read and profile.read.",
      "Copy the key id and the secret, each beginning with the prefix the dashboard shows (the secret is shown only "
      "once), and for a TOTP key also the TOTP secret under the QR code.",
      "Register this machine's static public IP in your Sahi account (primary slot; a second machine in the "
      "secondary slot).",
      "Paste them here, save, then click Log in."};
}

// Reads the token under the same key that _session returns it by. The request builders call this,
// so without a session they throw instead of returning a request.
Headers Sahi::_headers(const Account& acct) const {
  return {{"Authorization", "Bearer " + kit::session_token(acct, label, "access_token", kit::Blanks::cut)},
          {"Content-Type", "application/json"}};
}

// ---------------------------------------------------------------- login, profile, funds

Request Sahi::_mint(const Account& acct, const Json& params) const {
  // Trimmed before the test, so a key or secret of blanks alone is refused here and stray blanks
  // around a pasted value are not sent.
  const std::string key_id = trim(acct.creds.get("key_id")), secret = trim(acct.creds.get("secret"));
  if (key_id.empty() || secret.empty()) throw BrokerError("Sahi: add your API key id and secret first");
  const std::optional<LoginMethod> method = method_of(acct.creds);
  // With no known login method the code is still added; only an explicit "regular" leaves it out.
  Json b = {{"key_id", key_id}, {"secret", secret}};
  // A Regular key is approved in the dashboard instead of by a code.
  if (!method || method->id != "regular") b["totp"] = totp_now(acct, params, LABEL);
  // The token service has its own address and setting, so api() does not fit here, and there is no
  // bearer token yet to put in a header.
  return kit::Req("POST", kit::address(acct, LABEL, {MINT_SETTING, MINT}))
      .header("Content-Type", "application/json")
      .json(std::move(b));
}

// Any status but 200, a missing or blank token and a token with empty text all fall through to the
// same refusal.
TextMap Sahi::_session(const Response& resp) {
  const Json* token = resp.status == 200 ? member(body(resp), "access_token") : nullptr;
  if (!blank(token)) {
    std::string text = reader::text(*token);
    if (!text.empty()) return TextMap{{"access_token", text}};
  }
  std::string reason = _err(resp);
  // A 403 is taken as a sign that the key still awaits approval, so the hint is added after the
  // broker's own reason.
  if (resp.status == 403) reason += APPROVE_HINT;
  throw BrokerError("Sahi login failed: " + reason);
}

// The arguments are taken by value because the coroutine may be suspended at co_await after the
// caller's own objects are gone. If _mint throws, nothing has been sent.
awaitable<TextMap> Sahi::login(Account acct, Json params, Send send) const {
  Request req = _mint(acct, params);
  Response resp = co_await send(std::move(req));
  co_return _session(resp);
}

std::optional<Request> Sahi::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/profile")).headers(_headers(acct)).build();
}

TextMap Sahi::parse_profile(const Response& resp) const {
  const Json& b = body(resp);
  // The blank test must come before b["user_id"]: b is const, so indexing cannot create a missing
  // key.
  if (resp.status != 200 || blank(member(b, "user_id")) || reader::text(b["user_id"]).empty())
    throw BrokerError("Sahi: could not read your profile: " + _err(resp));
  return TextMap{{"client_code", to_upper(reader::text(b["user_id"]))}, {"name", text_at(b, "name")}};
}

Request Sahi::margin(const Account& acct) const { return kit::Req("GET", api(acct, "/funds")).headers(_headers(acct)); }

// For example, 5000000 paise available with 150000 and 50000 utilised gives 50000 rupees
// available, 2000 used and 52000 in total.
Funds Sahi::parse_margin(const Response& resp) const {
  const Json& b = body(resp);
  const Json* available = member(b, "available");
  if (resp.status != 200 || !available || !available->is_object())
    throw BrokerError("Sahi: could not read funds: " + _err(resp));
  Funds f;
  f.available = _rupees(member(*available, "intraday_and_fno_selling"));
  const Json* used = member(b, "utilised");
  // A missing or empty "utilised" leaves used absent rather than zero, and then the total is
  // absent too. Entries that are no number are skipped in the sum.
  if (used && used->is_object() && !used->empty()) {
    Decimal sum(0);
    for (const auto& [key, value] : used->items())
      if (auto r = _rupees(&value)) sum = sum + *r;
    f.used = sum;
  }
  if (f.available && f.used) f.total = *f.available + *f.used;
  return f;
}

// ---------------------------------------------------------------- orders

std::string Sahi::_product(const Order& order) { return product(order, "I", order.inst.type() == "EQ" ? "C" : "M"); }

Request Sahi::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json b = {{"exchange_segment", kit::exchange_entry(SEG, order.inst.exch(), label)}, {"symbol", sym.broker_symbol}};
  b["txn_type"] = order.side == Side::buy ? "B" : "S";
  b["qty"] = order.qty;
  // The type is a limit order whatever the order says, so order.price must hold a real price.
  b["order_type"] = "LMT";
  b["product"] = _product(order);
  b["validity"] = order.validity;
  // Sent as an integer of paise: 101.25 rupees goes out as 10125.
  b["price"] = _paise(order.price);
  return kit::Req("POST", api(acct, "/orders")).headers(_headers(acct)).json(std::move(b));
}

namespace {
// Shared by parse_place and fetch_place, so both agree on which statuses mean that the order was
// taken.
bool accepted(const Response& resp) { return resp.status == 200 || resp.status == 201; }

// The first id of the "order_ids" list, when the reply gives one.
std::optional<std::string> first_id(const Response& resp) {
  const Json* ids = member(body(resp), "order_ids");
  // The array and emptiness tests must precede [0], which needs an element to exist.
  if (!ids || !ids->is_array() || ids->empty() || blank((*ids)[0])) return std::nullopt;
  std::string id = reader::text((*ids)[0]);
  // Trimming only decides whether the id is empty; the id itself is returned unchanged, since
  // later calls must name the order exactly as the broker did.
  return trim(id).empty() ? std::nullopt : std::optional(id);
}

// An order id as one path segment: ids are the broker's text, and one with
// a "/" or "?" must not reach another address.
std::string order_path(const Account& acct, const std::string& broker_order_id) {
  return api(acct, "/orders/" + kit::quote(broker_order_id, ""));
}
}  // namespace

// Judged alone, an accepted status without an id reads as a rejection here; fetch_place hands over
// accepted so that this case can be told apart.
OrderAck Sahi::parse_place(const Response& resp) const {
  std::optional<std::string> id = accepted(resp) ? first_id(resp) : std::nullopt;
  if (!id) return kit::ack_rejected(_err(resp));
  return kit::ack_ok(*id);
}

awaitable<OrderAck> Sahi::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  // An acceptance without an id may have reached the exchange: lost, so
  // that the book decides instead of a second placement.
  co_return co_await kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send),
                                         accepted);
}

// The new quantity and price come from the arguments; from order only the validity is used, so its
// old qty and price have no effect.
Request Sahi::modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow&,
                     std::int64_t qty, const Decimal& price) const {
  Json b = {{"qty", qty}, {"price", _paise(price)}, {"order_type", "LMT"}, {"validity", order.validity}};
  return kit::Req("PUT", order_path(acct, broker_order_id)).headers(_headers(acct)).json(std::move(b));
}

OrderAck Sahi::parse_modify(const Response& resp) const {
  if (resp.status != 200) return kit::ack_rejected(_err(resp));
  const Json* id = member(body(resp), "order_id");
  std::string text = blank(id) ? "" : reader::text(*id);
  // The id is optional in this reply: a 200 without one is still a success, just with no id in the
  // ack.
  return OrderAck{true, text.empty() ? std::nullopt : std::optional(text), "", false};
}

Request Sahi::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  return kit::Req("DELETE", order_path(acct, broker_order_id)).headers(_headers(acct));
}

OrderAck Sahi::parse_cancel(const Response& resp) const {
  // 204 is a success without a body, so nothing is read from the reply once the status passes.
  if (resp.status != 200 && resp.status != 204) return kit::ack_rejected(_err(resp));
  return OrderAck{true, std::nullopt, "", false};
}

}  // namespace executor::brokers
