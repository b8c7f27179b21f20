// The driver's definition, its signed requests, the login and the order
// calls. Book, funds and quotes are in book.cpp, the master in master.cpp,
// the stream in stream.cpp.
#include "executor/brokers/icici/icici.h"

#include "executor/core/platform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

namespace icici {

const std::map<std::string, std::string, std::less<>> EXCH = {{"NFO", "NFO"}};

void register_drivers(Registrar& r) { r.add<Icici>("Icici"); }

std::string _ts(const DateTime& t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count();
  std::tm utc = platform::utc_tm(secs);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  return std::string(buf) + ".000Z";
}

namespace {
// A finite double from a number or a number text; absent otherwise.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string s = trim(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  // strtod also reads hexadecimal and "infinity"; a decimal reading must agree.
  if (!Decimal::parse(s)) return std::nullopt;
  return d;
}
}  // namespace

std::string _g(const Json& v) {
  const auto d = number_of(v);
  if (!d) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", *d);
  return buf;
}

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "ICICI Direct", {API_SETTING, API}) + std::string(path);
}

bool _ok(const Response& resp) {
  const Json& b = body(resp);
  const Json* status = reader::member(b, "Status");
  return resp.status == 200 && status && trim(reader::text_or_empty(status)) == "200" &&
         !reader::counts(reader::member(b, "Error"));
}

std::string _err(const Response& resp) {
  const Json& b = body(resp);
  for (const char* key : {"Error", "Status"})
    if (std::optional<std::string> why = kit::given_text(b, key)) return *why;
  if (!resp.text.empty()) return cut_utf8(resp.text, 200);
  return "HTTP " + std::to_string(resp.status);
}

Headers checksum_headers(const std::string& app_key, const std::string& secret, const std::string& session_token,
                         const Json& payload, const std::optional<DateTime>& now) {
  const std::string t = _ts(now.value_or(now_ist()));
  const std::string checksum = kit::sha256_hex(t + broker_body(payload) + secret);
  return {{"Content-Type", "application/json"},
          {"X-Checksum", "token " + checksum},
          {"X-Timestamp", t},
          {"X-AppKey", app_key},
          {"X-SessionToken", session_token}};
}

}  // namespace icici

using namespace icici;
using reader::member;
using reader::object_at;
using reader::text_at;

namespace {
const std::string LABEL = "ICICI Direct";
}  // namespace

Icici::Icici() {
  const std::string site(API_SITE);
  name = "icici";
  label = LABEL;
  login_kind = "redirect";
  local_callback = false;
  cred_fields = {{"api_key", "App key", false, true, "From " + site + ": the app key of your own Breeze app"},
                 {"api_secret", "Secret key", true, true, "The secret key of the same Breeze app"}};
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.static_ip_note = "Register this machine's static public IP in your Breeze app before placing orders.";
  setup_steps = {"Log in at " + site + " with your ICICI Direct account and register a new Breeze app.",
                 "Paste the callback address shown on this screen as the app's redirect URL.",
                 "Register this machine's static public IP for the app if ICICI asks for one.",
                 "Copy the app key and secret key into the fields here, then save.",
                 "Click Log in: ICICI's page opens, you sign in there, and it sends you back here."};
  has_stream = true;
}

// ---------------------------------------------------------------- signed requests

Request Icici::_signed(const Account& acct, const std::string& method, std::string_view url, Json payload,
                       const std::optional<DateTime>& now) const {
  const std::string token = kit::session_token(acct, LABEL);
  const std::string secret = acct.creds.get("api_secret");
  if (secret.empty()) throw BrokerError(LABEL + ": add your secret key first");
  Headers h = checksum_headers(acct.creds.get("api_key"), secret, token, payload, now);
  return kit::Req(method, std::string(url)).headers(h).json(std::move(payload));
}

// ---------------------------------------------------------------- login and profile

namespace {
std::string app_key(const Account& acct) {
  std::string key = acct.creds.get("api_key");
  if (key.empty()) throw BrokerError(LABEL + ": add your app key first");
  return key;
}
}  // namespace

std::optional<std::string> Icici::login_url(const Account& acct, const std::string&, const std::string& state) const {
  std::string url =
      kit::address(acct, LABEL, {LOGIN_PAGE_SETTING, LOGIN_PAGE}) + "?api_key=" + kit::quote(app_key(acct), "/");
  if (!state.empty()) url += "&state=" + kit::quote(state, "");
  return url;
}

Request Icici::customer_request(const Account& acct, const std::string& api_session) const {
  return kit::Req("GET", api(acct, "/customerdetails"))
      .header("Content-Type", "application/json")
      .json(object_of("SessionToken", api_session, "AppKey", app_key(acct)));
}

awaitable<TextMap> Icici::login(Account acct, Json params, Send send) const {
  std::string session;
  for (const char* key : {"API_Session", "apisession", "api_session", "session"}) {
    session = text_at(params, key);
    if (!session.empty()) break;
  }
  session = trim(session);
  if (session.empty())
    throw BrokerError(LABEL +
                      ": no API session in the redirect. Copy the API_Session value from the address bar and paste "
                      "it here");
  if (acct.creds.get("api_secret").empty()) throw BrokerError(LABEL + ": add your secret key first");
  Request req = customer_request(acct, session);
  const Response resp = co_await send(std::move(req));
  TextMap profile = parse_profile(resp);
  const Json* s = member(body(resp), "Success");
  const Json& success = reader::counts(s) ? *s : reader::empty_map();
  std::string token = reader::text_or_empty(member(success, "session_token"));
  if (token.empty()) throw BrokerError(LABEL + " login failed: no session token in the reply");
  co_return TextMap{{"access_token", token},
                    {"api_session", session},
                    {"client_code", profile.get("client_code")},
                    {"name", profile.get("name")}};
}

std::optional<Request> Icici::profile(const Account& acct) const {
  const std::string session = acct.creds.get("api_session");
  if (session.empty() || acct.creds.get("access_token").empty())
    throw BrokerError(kit::session_missing(LABEL));
  return customer_request(acct, session);
}

TextMap Icici::parse_profile(const Response& resp) const {
  const Json& b = body(resp);
  const Json* s = member(b, "Success");
  if (resp.status != 200 || reader::counts(member(b, "Error")) || !s || !s->is_object() || s->empty())
    throw BrokerError(LABEL + ": " + _err(resp));
  return TextMap{{"client_code", kit::counted_text(*s, "idirect_userid")},
                 {"name", kit::counted_text(*s, "idirect_user_name")}};
}

// ---------------------------------------------------------------- order calls

Json Icici::_contract(const Instrument& inst) {
  if (!inst.expiry() || inst.expiry()->empty()) throw BrokerError(LABEL + ": " + inst.label() + " has no expiry");
  const std::string expiry = *inst.expiry() + "T00:00:00.000Z";
  const std::string& type = inst.type();
  if (type == "FUT") return object_of("product", "futures", "expiry_date", expiry, "right", "others", "strike_price", "");
  if (type == "CE" || type == "PE")
    return object_of("product", "options", "expiry_date", expiry, "right", type == "CE" ? "call" : "put",
                     "strike_price", _g(Json(inst.strike().value_or(""))));
  throw BrokerError(LABEL + ": " + inst.label() + " is not supported here (F&O on NFO only)");
}

namespace {
std::string exchange_code(const Order& order) {
  auto it = EXCH.find(order.inst.exch());
  return it == EXCH.end() ? order.inst.exch() : it->second;
}
}  // namespace

Request Icici::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  auto exch = EXCH.find(order.inst.exch());
  if (exch == EXCH.end()) throw BrokerError(LABEL + ": exchange " + order.inst.exch() + " is not supported here (NFO only)");
  if (sym.broker_symbol.empty()) throw BrokerError(LABEL + ": no stock code for " + order.inst.label());
  Json c = _contract(order.inst);
  // Breeze's only intraday F&O products (futureplus, optionplus) are cover
  // orders that need a stop-loss: a plain intraday limit order cannot be
  // expressed, and sending it as futures or options would carry it overnight.
  if (order.product == "MIS")
    throw BrokerError(LABEL + ": intraday (MIS) " + c["product"].get<std::string>() + " orders of " +
                      order.inst.label() + " cannot be placed through Breeze; choose the product NRML");
  // Every value goes as text, and the settlement, segment and lots as the
  // empty texts the broker's client always sends.
  Json b = object_of("stock_code", sym.broker_symbol, "exchange_code", exch->second, "product", c["product"], "action",
                     order.side == Side::buy ? "buy" : "sell", "order_type", "limit", "quantity",
                     std::to_string(order.qty), "price", kit::price_text(order.price), "validity",
                     to_lower(order.validity), "settlement_id", "", "order_segment_code", "", "lots", "",
                     "user_remark", make_tag(order.tag), "stoploss", "0", "disclosed_quantity", "0", "expiry_date",
                     c["expiry_date"], "right", c["right"], "strike_price", c["strike_price"]);
  return _signed(acct, "POST", api(acct, "/order"), std::move(b));
}

Request Icici::modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow&,
                      std::int64_t qty, const Decimal& price) const {
  Json b = object_of("order_id", broker_order_id, "exchange_code", exchange_code(order), "order_type", "limit",
                     "stoploss", "0", "quantity", std::to_string(qty), "price", kit::price_text(price), "validity",
                     to_lower(order.validity), "disclosed_quantity", "0");
  return _signed(acct, "PUT", api(acct, "/order"), std::move(b));
}

Request Icici::cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                      const MasterRow&) const {
  return _signed(acct, "DELETE", api(acct, "/order"),
                 object_of("order_id", broker_order_id, "exchange_code", exchange_code(order)));
}

namespace {
// "Success"'s order id as text, or absent.
std::optional<std::string> order_id_of(const Response& resp) {
  const std::string id = trim(text_at(object_at(body(resp), "Success"), "order_id"));
  return id.empty() ? std::nullopt : std::optional(id);
}
}  // namespace

// A placement Breeze accepted without naming the order may still be live:
// it is lost, for the engine to find by its tag, never rejected and sent again.
OrderAck Icici::parse_place(const Response& resp) const {
  const bool accepted = _ok(resp);
  const auto id = order_id_of(resp);
  OrderAck parsed = accepted && id ? kit::ack_ok(*id) : kit::ack_rejected(_err(resp));
  return kit::place_outcome(std::move(parsed), resp, accepted, LABEL);
}

OrderAck Icici::parse_modify(const Response& resp) const {
  if (!_ok(resp)) return kit::ack_rejected(_err(resp));
  return OrderAck{true, order_id_of(resp), "", false};
}

OrderAck Icici::parse_cancel(const Response& resp) const { return parse_modify(resp); }

}  // namespace executor::brokers
