#include "executor/brokers/axis/axis.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/margin.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace axis {

const std::string HANDSHAKE = std::string(API) + "/handshake";
const std::string SSO_INITIATE = std::string(API) + "/sso/initiate";
const std::string SSO_AUTHENTICATE = std::string(API) + "/sso/authenticate";
const std::string FUNDS = std::string(FUNDS_HOST) + "/funds/inquiry/get-limits";
const std::string TRADING = std::string(TRADING_HOST) + "/trading";
const std::string PLACE = TRADING + "/orders/place-order";
const std::string MODIFY = TRADING + "/orders/modify-order";
const std::string CANCEL = TRADING + "/orders/cancel-order";
const std::string ORDER_BOOK = TRADING + "/orders/get-order-book";
const std::string POSITIONS = TRADING + "/portfolio/get-cumulative-positions";

const std::map<std::string, std::string, std::less<>> EXCHANGE = {{"NFO", "NSE_FO"}, {"BFO", "BSE_FO"}};
const std::map<std::string, std::string, std::less<>> EXCH_OF = [] {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [exch, word] : EXCHANGE) out[word] = exch;
  return out;
}();
const std::map<std::string, std::string, std::less<>> SCRIPT_PREFIX = {{"NFO", "33"}, {"BFO", "77"}};

namespace {

using reader::counts;
using reader::member;
using reader::object_at;
using reader::text_at;

constexpr std::string_view LABEL = "Axis Direct";
// Put before the nonce in every key derivation; the broker only ever sees
// the key itself, wrapped.
constexpr std::string_view KEY_LABEL = "axis-aes:";
static_assert(KEY_LABEL.size() == 9);

constexpr const char* NO_KEYS = "Axis Direct: add your API client id and secret key first";
constexpr const char* UNREADABLE = "Axis Direct: could not read the broker's reply (decryption failed)";
constexpr const char* LINK_EXPIRED = "Axis Direct: this login link has expired, start the login again";

// Western digit grouping with two decimals, whole rupees without them:
// 1234567.891 gives 1,234,567.89 and 1500 gives 1,500.
std::string rupees(double amount) {
  const int n = std::snprintf(nullptr, 0, "%.2f", amount);
  std::string fixed(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(fixed.data(), fixed.size(), "%.2f", amount);
  fixed.resize(static_cast<std::size_t>(n));
  const std::size_t point = fixed.find('.');
  std::string whole = fixed.substr(0, point), out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  out += fixed.substr(point);
  for (auto at = out.find(".00"); at != std::string::npos; at = out.find(".00")) out.erase(at, 3);
  return out;
}

// A shortfall amount: numbers and number texts; anything else is 0.
double amount_of(const Json* v) {
  if (!counts(v)) return 0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0;
  auto d = Decimal::parse(trim(v->get_ref<const std::string&>()));
  return d && d->is_finite() ? d->to_double() : 0;
}

// "A; B; C" of a list's first three items.
std::string list_summary(const Json& list) {
  std::string out;
  std::size_t n = 0;
  for (const Json& item : list) {
    if (n == 3) break;
    if (n++) out += "; ";
    if (item.is_object()) {
      const Json* m = member(item, "message");
      out += m ? reader::text(*m) : "None";
    } else {
      out += reader::text(item);
    }
  }
  return out;
}

std::string map_reason(const Json& map) {
  if (const Json* v = reader::first_of(map, {"message", "reason", "description", "errorMessage"},
                                       reader::Present::counting))
    return reader::text(*v);
  return map.empty() ? "" : dumps(map);
}

// The "code error" summary that goes with a shortfall.
std::string error_summary(const Json& inner) {
  const Json& err = object_at(inner, "error");
  std::string code = kit::counted_text(err, "code");
  std::string what = kit::counted_text(err, "error");
  if (what.empty()) what = kit::counted_text(err, "message");
  if (!code.empty() && !what.empty()) return code + " " + what;
  return code.empty() ? what : code;
}

const kit::StatusWords STATUS = {{"EXECUTED", BrokerStatus::complete},   {"COMPLETED", BrokerStatus::complete},
                                 {"CANCELLED", BrokerStatus::cancelled}, {"REJECTED", BrokerStatus::rejected},
                                 {"PENDING", BrokerStatus::open},        {"OPEN", BrokerStatus::open},
                                 {"OMSXMITTED", BrokerStatus::pending}};

// A filled order without an average price is priced at its traded price,
// else its limit; the fill prices from positions are added by
// `fetch_order_book`.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Axis Direct", .id = {"omsOrderId"},
                                                   .status = {"orderStatus"}, .side = {"transactionType"},
                                                   .qty = {"totalQty"}, .filled = {"tradedQty"},
                                                   .avg_price = {"avgTradedPrice"}, .price = {"orderPrice"},
                                                   .tag = {"orderRefId"}, .symbol = {"tradingSymbol", "symbol"},
                                                   .token = {"coCode"}, .message = {"reason_description"},
                                                   .statuses = &STATUS});

using kit::dec_at;
using kit::price_at;

Json sealed_body(const Json& payload, std::string_view aes_key) {
  return object_of("payload", encrypt_payload(payload, aes_key));
}

// The sealed text of a reply's "data" map, or "".
std::string payload_of(const Json& b) { return kit::counted_text(object_at(b, "data"), "payload"); }

bool holds_payload(const Response& resp) {
  const Json* data = member(body(resp), "data");
  return data && data->is_object() && data->contains("payload");
}

// A read's cancellation ends the read; every other failure of the fill
// prices is only logged.
bool cancelled(const std::exception& e) {
  auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
  return sys && sys->code() == boost::asio::error::operation_aborted;
}

}  // namespace

std::string derive_aes_key(std::string_view api_secret, std::string_view nonce) {
  std::string message(KEY_LABEL);
  message += nonce;
  return kit::hmac_sha256_hex(api_secret, message).substr(0, 32);
}

std::string encrypt_payload(const Json& payload, std::string_view aes_key) {
  return kit::gcm_seal_text(aes_key, dumps(payload));
}

Json decrypt_payload(std::string_view enc, std::string_view aes_key) {
  std::optional<std::string> plain = kit::gcm_open_text(aes_key, enc);
  if (!plain) throw BrokerError(UNREADABLE);
  Json out;
  try {
    out = loads(*plain);
  } catch (const JsonError&) {
    throw BrokerError(UNREADABLE);
  }
  if (!out.is_object()) return Json::object();
  return out;
}

std::string rsa_encrypt_key(std::string_view aes_key, std::string_view public_key_b64) {
  return kit::rsa_oaep_sha256_encrypt(public_key_b64, aes_key);
}

std::string _pack_state(const TextMap& d) {
  std::string json = "{";
  for (const auto& [k, v] : d) {
    if (json.size() > 1) json += ',';
    json += dumps(Json(k)) + ":" + dumps(Json(v));
  }
  json += '}';
  return kit::b64url_encode(json);
}

TextMap _unpack_state(std::string_view s) {
  std::string text = trim(s);
  text.append((4 - text.size() % 4) % 4, '=');
  try {
    Json j = loads(kit::b64decode(text));
    return j.is_object() ? TextMap::from_json(j) : TextMap{};
  } catch (const std::exception&) {
    return {};
  }
}

std::string _err(const Response& resp) {
  if (std::string m = kit::counted_text(body(resp), "message"); !m.empty()) return m;
  if (!resp.text.empty()) return cut_utf8(resp.text, 200);
  return "HTTP " + std::to_string(resp.status);
}

Json _sealed(const Response& resp, std::string_view aes_key, std::string_view what) {
  const std::string failed = "Axis Direct " + std::string(what) + " failed: ";
  const Json& b = body(resp);
  const std::string enc = payload_of(b);
  if (resp.status != 200 || text_at(b, "status") != "OK" || enc.empty()) throw BrokerError(failed + _err(resp));
  Json inner = decrypt_payload(enc, aes_key);
  const Json* data = member(inner, "data");
  if (text_at(inner, "status") != "OK" || !data || !data->is_object()) {
    std::string m = kit::counted_text(inner, "message");
    throw BrokerError(failed + (m.empty() ? "the broker said no" : m));
  }
  return inner;
}

std::string _shortfall(const Json& data) {
  const std::string flag = trim(kit::counted_text(data, "shortFallFlag"));
  const double amount = amount_of(member(data, "shortFallValue"));
  if (amount <= 0 && !to_upper(flag).ends_with("FUND")) return "";
  std::string out = "Not enough funds";
  if (amount > 0) out += ": \u20B9" + rupees(amount) + " more needed";
  if (!flag.empty()) out += " [" + flag + "]";
  return out;
}

std::string _inner_reason(const Json& inner) {
  const Json& data = object_at(inner, "data");
  if (std::string short_ = _shortfall(data); !short_.empty()) {
    std::string code = error_summary(inner);
    return cut_utf8(code.empty() ? short_ : short_ + " (Axis: " + code + ")", 240);
  }
  static constexpr std::string_view KEYS[] = {"message",         "errorMessage", "error_message", "errorMsg",
                                              "rejectionReason", "rejectReason", "reason",        "statusMessage",
                                              "description",     "error",        "errors"};
  for (const Json* source : {&inner, &data}) {
    for (std::string_view key : KEYS) {
      const Json* v = member(*source, key);
      if (!v || v->is_null()) continue;
      std::string why = v->is_array() ? list_summary(*v) : v->is_object() ? map_reason(*v) : reader::text(*v);
      if (!why.empty()) return cut_utf8(why, 240);
    }
  }
  auto or_else = [&](std::string_view key, std::string_view fallback) {
    std::string t = kit::counted_text(inner, key);
    return t.empty() ? std::string(fallback) : t;
  };
  if (!data.empty())
    return or_else("status", "refused") + " (" + or_else("statusCode", "?") + "): " + cut_utf8(dumps(data), 200);
  std::string out = "the broker said no (status " + or_else("status", "?") + ", code " + or_else("statusCode", "?");
  if (inner.is_object() && !inner.empty()) {
    std::vector<std::string> keys;
    for (auto it = inner.begin(); it != inner.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    out += ", fields ";
    for (std::size_t i = 0; i < keys.size() && i < 8; ++i) out += (i ? ", " : "") + keys[i];
  }
  return out + ")";
}

NeedRedirect::NeedRedirect(const std::string& message, std::string page, TextMap st)
    : NeedInput(message, {}, std::move(st)), url(std::move(page)) {
  state.set("url", url);
}

void register_drivers(Registrar& r) { r.add<Axis>("Axis"); }

}  // namespace axis

using namespace axis;
using reader::member;
using reader::object_at;
using reader::text_at;

// ---------------------------------------------------------------- the process-wide fill prices

namespace {

// Fill prices by broker order id, and the positions' day figures last used
// per (account, India day, script, side). One copy for every Axis Direct
// account: prices are made once per order. Only today's entries are ever
// looked up, so a new day drops the others.
struct Fills {
  std::mutex mu;
  std::string day;
  std::unordered_map<std::string, Decimal> price;
  std::map<std::tuple<std::string, std::string, std::string, Side>, std::pair<std::int64_t, Decimal>> seen;

  void start_day(const std::string& today) {
    if (day == today) return;
    day = today;
    price.clear();
    seen.clear();
  }
};

Fills& fills() {
  static Fills f;
  return f;
}

std::atomic<bool> fields_logged{false};

// The once-per-process sample of a filled order's fields, without anything
// that names the client, the user, an account or a token.
void log_fields_once(const Json& rows) {
  if (fields_logged.load()) return;
  const Json* last = nullptr;
  for (const Json& r : rows)
    if (r.is_object() && reader::to_int(member(r, "tradedQty")) > 0) last = &r;
  if (!last || fields_logged.exchange(true)) return;
  Json kept = Json::object();
  for (auto it = last->begin(); it != last->end(); ++it) {
    std::string k = to_lower(it.key());
    bool hidden = false;
    for (std::string_view word : {"token", "client", "user", "acc"}) hidden = hidden || k.find(word) != std::string::npos;
    if (!hidden) kept[it.key()] = it.value();
  }
  log::get("executor.brokers.axis")->info("Axis order book fields of a filled order: {}", cut_utf8(dumps(kept), 3000));
}

}  // namespace

std::optional<std::pair<std::int64_t, Decimal>> Axis::seen(const std::string& account_ref, const std::string& day,
                                                           const std::string& script, Side side) {
  Fills& f = fills();
  std::lock_guard lock(f.mu);
  auto it = f.seen.find({account_ref, day, script, side});
  if (it == f.seen.end()) return std::nullopt;
  return it->second;
}

void Axis::forget_fills() {
  Fills& f = fills();
  std::lock_guard lock(f.mu);
  f.day.clear();
  f.price.clear();
  f.seen.clear();
  fields_logged = false;
}

// ---------------------------------------------------------------- set-up and session

Axis::Axis() {
  name = "axis";
  label = std::string(LABEL);
  login_kind = "redirect";
  orders_supported = true;
  token_from_exchange = "{seg}{token}";
  token_segments = std::map<std::string, std::string>(SCRIPT_PREFIX.begin(), SCRIPT_PREFIX.end());
  cred_fields = {{"api_key", "API client id", false, true, "The client id of your own Axis Direct API app"},
                 {"api_secret", "API secret key", true, true, "The secret key of the same app"}};
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.supports_quote = false;
  rules.static_ip_note = "Register this machine's static IP in your Axis Direct API app.";
  setup_steps = {
      "Log in to Axis Direct's API (developer) portal with your trading account and create a new app.",
      "Paste the callback address shown on this screen as the app's redirect URL, if the portal asks for one.",
      "Register this machine's static public IP in the app.",
      "Copy the app's client id and secret key into the fields on this screen.",
      kit::unconfirmed_step(label, name, {API_SETTING, FUNDS_SETTING, TRADING_SETTING})};
}

std::pair<std::string, std::string> Axis::_keys(const Account& acct) const {
  std::string key = acct.creds.get("api_key"), secret = acct.creds.get("api_secret");
  if (key.empty() || secret.empty()) throw BrokerError(NO_KEYS);
  return {key, secret};
}

Headers Axis::_headers(const std::string& key, const std::string& secret, const std::string& enc_key) {
  return {{"Content-Type", "application/json"},
          {"Authorization", secret},
          {"x-api-client-id", key},
          {"x-api-encryption-key", enc_key}};
}

std::string Axis::session_key(const Account& acct) const {
  std::string secret = _keys(acct).second;
  std::string nonce = acct.creds.get("nonce");
  if (nonce.empty() || acct.creds.get("access_token").empty()) throw BrokerError(kit::session_missing(LABEL));
  return derive_aes_key(secret, nonce);
}

Axis::Session Axis::_session(const Account& acct) const {
  auto [key, secret] = _keys(acct);
  std::string aes = session_key(acct);
  std::string enc = acct.creds.get("enc_key");
  std::string sub = acct.creds.get("sub_account_id");
  if (sub.empty()) sub = acct.creds.get("client_id");
  if (sub.empty()) sub = acct.client_code;
  if (enc.empty() || sub.empty()) throw BrokerError(kit::session_missing(LABEL));
  return {key, secret, enc, sub, acct.creds.get("access_token"), aes};
}

std::pair<Headers, std::string> Axis::_read_headers(const Account& acct) const {
  Session s = _session(acct);
  return {{{"Authorization", s.api_secret},
           {"X-API-Client-Id", s.api_key},
           {"X-SubAccountID", s.sub_account_id},
           {"x-authtoken", s.access_token},
           {"x-api-encryption-key", s.enc_key}},
          s.aes_key};
}

std::pair<Headers, std::string> Axis::_order_headers(const Account& acct) const {
  Session s = _session(acct);
  return {{{"Authorization", s.api_secret},
           {"x-api-client-id", s.api_key},
           {"x-subAccountID", s.sub_account_id},
           {"x-api-encryption-key", s.enc_key},
           {"x-authtoken", s.access_token}},
          s.aes_key};
}

Json Axis::_open(const Response& resp, const std::optional<std::string>& aes_key) {
  if (resp.status != 200 && resp.status != 201) throw BrokerError(_err(resp));
  Json inner;
  if (!aes_key) {
    inner = body(resp);
  } else {
    std::string enc = payload_of(body(resp));
    if (enc.empty()) throw BrokerError(_err(resp));
    inner = decrypt_payload(enc, *aes_key);
  }
  const Json* code = member(inner, "statusCode");
  const bool code_ok = code && ((code->is_number() && !code->is_boolean() && code->get<double>() == 200.0) ||
                                (code->is_string() && code->get_ref<const std::string&>() == "200"));
  const Json* status = member(inner, "status");
  if (!code_ok || !status || !status->is_string() || *status != "OK") throw BrokerError(_inner_reason(inner));
  return inner;
}

// ---------------------------------------------------------------- login and profile

std::optional<std::string> Axis::login_url(const Account&, const std::string&, const std::string&) const {
  return std::nullopt;
}

awaitable<TextMap> Axis::login(Account acct, Json params, Send send) const {
  if (!text_at(params, "ssoId").empty()) co_return co_await _authenticate(std::move(acct), std::move(params), send);
  co_return co_await _initiate(std::move(acct), std::move(params), send);
}

awaitable<TextMap> Axis::_initiate(Account acct, Json params, Send send) const {
  auto [key, secret] = _keys(acct);
  const std::string redirect = trim(text_at(params, "redirect_uri"));
  if (redirect.empty()) throw BrokerError("Axis Direct: no callback address for the login");

  Response hs = co_await send(kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, HANDSHAKE))
                                  .header("x-api-client-id", key)
                                  .header("Authorization", secret));
  const std::string public_key = text_at(object_at(body(hs), "data"), "publicKey");
  if (hs.status != 200 || public_key.empty()) throw BrokerError("Axis Direct handshake failed: " + _err(hs));

  const std::string nonce = to_hex(random_bytes(12));
  const std::string aes = derive_aes_key(secret, nonce);
  std::string wrapped;
  try {
    wrapped = rsa_encrypt_key(aes, public_key);
  } catch (const std::exception&) {
    throw BrokerError("Axis Direct handshake failed: the broker's public key could not be used");
  }
  TextMap st{{"n", nonce}, {"k", wrapped}};
  if (std::string own = text_at(params, "state"); !own.empty()) st.set("s", own);
  const std::string packed = _pack_state(st);
  const std::string back = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "state=" + packed;

  Json message = object_of("type", "LOGIN", "redirectURL", back, "metadata", object_of("state", packed));
  Response reg = co_await send(kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, SSO_INITIATE))
                                   .headers(_headers(key, secret, wrapped))
                                   .json(sealed_body(message, aes)));
  const Json inner = _sealed(reg, aes, "login");
  const std::string page = text_at(object_at(inner, "data"), "redirectURL");
  if (page.empty()) throw BrokerError("Axis Direct login failed: no login page address");
  NeedRedirect next("Continue the login on the Axis Direct page", page, TextMap{{"axis_state", packed}});
  next.callback_state = packed;
  throw next;
}

awaitable<TextMap> Axis::_authenticate(Account acct, Json params, Send send) const {
  auto [key, secret] = _keys(acct);
  std::string packed = text_at(params, "state");
  if (packed.empty()) packed = text_at(object_at(params, "_state"), "axis_state");
  const TextMap st = _unpack_state(packed);
  const std::string nonce = st.get("n"), wrapped = st.get("k");
  if (nonce.empty() || wrapped.empty()) throw BrokerError(LINK_EXPIRED);
  const std::string aes = derive_aes_key(secret, nonce);

  Json message = object_of("ssoId", params["ssoId"]);
  Response resp = co_await send(kit::Req("POST", kit::under(acct, label, {API_SETTING, API}, SSO_AUTHENTICATE))
                                    .headers(_headers(key, secret, wrapped))
                                    .json(sealed_body(message, aes)));
  const Json inner = _sealed(resp, aes, "login");
  const Json& data = inner["data"];
  const Json& auth = object_at(data, "authToken");
  const std::string token = text_at(auth, "token");
  if (token.empty()) throw BrokerError("Axis Direct login failed: no access token");
  const TextMap profile = _profile_from(data);

  TextMap session{{"access_token", token},
                  {"enc_key", wrapped},
                  {"nonce", nonce},
                  {"client_id", profile.get("client_code")},
                  {"name", profile.get("name")},
                  {"sub_account_id", text_at(object_at(data, "metadata"), "subAccountId")}};
  if (std::string refresh = text_at(object_at(data, "refreshToken"), "token"); !refresh.empty())
    session.set("refresh_token", refresh);
  if (std::string expiry = text_at(auth, "expireAt"); !expiry.empty()) session.set("token_expiry", expiry);
  co_return session;
}

TextMap Axis::_profile_from(const Json& data) {
  const Json& meta = object_at(data, "metadata");
  const std::string sub = text_at(meta, "subAccountId");
  if (sub.empty()) throw BrokerError("Axis Direct login failed: no account id in the reply");
  return TextMap{{"client_code", to_upper(sub)}, {"name", trim(text_at(meta, "name"))}};
}

awaitable<TextMap> Axis::fetch_profile(Account acct, Send) const {
  std::string id = acct.creds.get("client_id");
  if (id.empty()) id = acct.client_code;
  if (id.empty()) throw BrokerError(kit::session_missing(LABEL));
  co_return TextMap{{"client_code", id}, {"name", acct.creds.get("name")}};
}

TextMap Axis::parse_profile(const Response& resp) const {
  const Json& b = body(resp);
  const Json* data = member(b, "data");
  if (resp.status != 200 || text_at(b, "status") != "OK" || !data || !data->is_object())
    throw BrokerError("Axis Direct: could not read your profile: " + _err(resp));
  return _profile_from(*data);
}

// ---------------------------------------------------------------- funds

Request Axis::margin(const Account& acct) const {
  Session s = _session(acct);
  Headers h = _headers(s.api_key, s.api_secret, s.enc_key);
  h.emplace_back("x-subAccountID", s.sub_account_id);
  h.emplace_back("x-authtoken", s.access_token);
  return kit::Req("POST", kit::under(acct, label, {FUNDS_SETTING, FUNDS_HOST}, FUNDS))
      .headers(h)
      .json(sealed_body(object_of("segment", "EQ"), s.aes_key));
}

awaitable<Funds> Axis::fetch_margin(Account acct, Send send) const {
  Request req = margin(acct);
  Response resp = co_await send(std::move(req));
  const Json inner = _sealed(resp, session_key(acct), "funds");
  Funds funds = _funds_from(inner["data"]);
  funds.detail = margin::detail(name, inner, {funds.available, std::nullopt, std::nullopt});
  co_return funds;
}

static const kit::FundsFields& FUNDS_FIELDS =
    kit::declare_funds({.label = "Axis Direct", .available = {"currentMarginAvailable"}});

Funds Axis::_funds_from(const Json& data) {
  if (reader::blank(member(data, "currentMarginAvailable")))
    throw BrokerError("Axis Direct funds failed: no available margin in the reply");
  return kit::funds(FUNDS_FIELDS, data);
}

Funds Axis::parse_margin(const Response& resp) const {
  const Json& b = body(resp);
  const Json* data = member(b, "data");
  if (resp.status != 200 || text_at(b, "status") != "OK" || !data || !data->is_object())
    throw BrokerError("Axis Direct funds failed: " + _err(resp));
  if (data->contains("payload")) throw BrokerError("Axis Direct funds: the reply is encrypted, read it with fetch_margin");
  return _funds_from(*data);
}

// ---------------------------------------------------------------- orders

std::string Axis::_exchange(const Instrument& inst) {
  auto it = EXCHANGE.find(inst.exch());
  if (it == EXCHANGE.end()) throw BrokerError("Axis Direct: exchange " + inst.exch() + " is not supported (F&O only)");
  return it->second;
}

std::string Axis::_script_id(const Instrument& inst, const MasterRow& sym) {
  if (!sym.broker_token.empty()) return sym.broker_token;
  if (!sym.exch_token.empty()) {
    auto prefix = SCRIPT_PREFIX.find(inst.exch());
    return (prefix == SCRIPT_PREFIX.end() ? inst.exch() : prefix->second) + sym.exch_token;
  }
  throw BrokerError("Axis Direct: no exchange token for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol));
}

std::string Axis::_product(const Order& order) const { return product(order, "INTRADAY", "DELIVERY"); }

namespace {
std::string_view side_word(Side s) { return s == Side::buy ? "BUY" : "SELL"; }
}  // namespace

Request Axis::place_request(const Account& acct, const Order& order, const MasterRow& sym) const {
  auto [headers, aes] = _order_headers(acct);
  Json payload = object_of("orderRefId", make_tag(order.tag), "segment", "FO", "exchange", _exchange(order.inst),
                           "scriptId", _script_id(order.inst, sym), "transactionType", side_word(order.side),
                           "productType", _product(order), "orderType", "RL", "totalQty", order.qty, "orderPrice",
                           order.price.to_double(), "triggerPrice", 0, "validityType", order.validity, "isAmo", false);
  return kit::Req("POST", kit::under(acct, label, {TRADING_SETTING, TRADING_HOST}, PLACE))
      .headers(headers)
      .json(sealed_body(payload, aes));
}

Request Axis::modify_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                             const MasterRow& sym, std::int64_t qty, const Decimal& price, const Json& serial_no) const {
  auto [headers, aes] = _order_headers(acct);
  Json payload = object_of("omsOrderId", broker_order_id, "segment", "FO", "exchange", _exchange(order.inst),
                           "orderType", "RL", "openQty", qty, "disclosedQty", 0, "tradedQty", 0, "orderPrice",
                           price.to_double(), "triggerPrice", 0, "validityType", order.validity,
                           "omsOrderSerialNumber", serial_no, "productType", _product(order), "scriptId",
                           _script_id(order.inst, sym), "transactionType", side_word(order.side));
  return kit::Req("POST", kit::under(acct, label, {TRADING_SETTING, TRADING_HOST}, MODIFY))
      .headers(headers)
      .json(sealed_body(payload, aes));
}

Request Axis::cancel_request(const Account& acct, const std::string& broker_order_id, const Order& order,
                             const MasterRow& sym, const Json& serial_no, std::int64_t open_qty, double price) const {
  auto [headers, aes] = _order_headers(acct);
  Json payload = object_of("omsOrderId", broker_order_id, "exchange", _exchange(order.inst), "segment", "FO",
                           "omsOrderSerialNumber", serial_no, "orderType", "RL", "validityType", order.validity,
                           "orderPrice", price, "openQty", open_qty, "productType", _product(order), "scriptId",
                           _script_id(order.inst, sym), "transactionType", side_word(order.side));
  return kit::Req("POST", kit::under(acct, label, {TRADING_SETTING, TRADING_HOST}, CANCEL))
      .headers(headers)
      .json(sealed_body(payload, aes));
}

Request Axis::place(const Account&, const Order&, const MasterRow&) const {
  throw BrokerError("Axis Direct: the reply to an order is encrypted with the login's key (use fetch_place)");
}

Request Axis::modify(const Account&, const std::string&, const Order&, const MasterRow&, std::int64_t,
                     const Decimal&) const {
  throw BrokerError("Axis Direct: changing an order needs its serial number from the order book (use fetch_modify)");
}

Request Axis::cancel(const Account&, const std::string&, const Order&, const MasterRow&) const {
  throw BrokerError("Axis Direct: cancelling an order needs its serial number from the order book (use fetch_cancel)");
}

OrderAck Axis::read_ack(const Response& resp, const std::optional<std::string>& aes_key) {
  Json inner;
  try {
    inner = _open(resp, aes_key);
  } catch (const BrokerError& e) {
    return kit::ack_rejected(e.what());
  }
  std::string id = text_at(object_at(inner, "data"), "omsOrderId");
  return OrderAck{true, id.empty() ? std::nullopt : std::optional<std::string>(id), "", false};
}

OrderAck Axis::parse_place(const Response& resp) const {
  if (holds_payload(resp)) throw BrokerError("Axis Direct: the reply is encrypted, read it with fetch_place");
  return read_ack(resp, std::nullopt);
}

awaitable<OrderAck> Axis::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  Request req = place_request(acct, order, sym);
  Response resp = co_await send(std::move(req));
  OrderAck ack = read_ack(resp, session_key(acct));
  if (ack.ok) co_return kit::ack_accepted(ack.broker_order_id, label);
  // A refusal that came with a server failure may still have reached the
  // exchange: the order book, not this reply, decides.
  if (resp.status >= 500) ack.lost = true;
  co_return ack;
}

awaitable<Json> Axis::_book_row(Account acct, std::string broker_order_id, Send send) const {
  Json rows = co_await fetch_order_book_rows(acct, send);
  for (Json& r : rows)
    if (r.is_object() && text_at(r, "omsOrderId") == broker_order_id) co_return std::move(r);
  throw BrokerError("Axis Direct: order " + broker_order_id + " is not in today's order book");
}

awaitable<OrderAck> Axis::fetch_modify(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                       std::int64_t qty, Decimal price, Send send) const {
  const Json row = co_await _book_row(acct, broker_order_id, send);
  const Json* serial = member(row, "omsOrderSerialNumber");
  Request req = modify_request(acct, broker_order_id, order, sym, qty, price, serial ? *serial : Json());
  Response resp = co_await send(std::move(req));
  co_return read_ack(resp, session_key(acct));
}

awaitable<OrderAck> Axis::fetch_cancel(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                       Send send) const {
  const Json row = co_await _book_row(acct, broker_order_id, send);
  const Json* serial = member(row, "omsOrderSerialNumber");
  const std::int64_t open_qty = reader::to_int(member(row, "totalQty")) - reader::to_int(member(row, "tradedQty"));
  const double price = dec_at(row, "orderPrice").value_or(order.price).to_double();
  Request req = cancel_request(acct, broker_order_id, order, sym, serial ? *serial : Json(), open_qty, price);
  Response resp = co_await send(std::move(req));
  co_return read_ack(resp, session_key(acct));
}

// ---------------------------------------------------------------- order book and positions

Request Axis::order_book(const Account& acct) const {
  auto [headers, aes] = _read_headers(acct);
  Json payload = object_of("segment", "FO", "omsOrderId", "", "orderStatus", "-1");
  return kit::Req("POST", kit::under(acct, label, {TRADING_SETTING, TRADING_HOST}, ORDER_BOOK))
      .headers(headers)
      .json(sealed_body(payload, aes));
}

Request Axis::positions(const Account& acct) const {
  auto [headers, aes] = _read_headers(acct);
  Json payload = object_of("segment", "FO", "interop", true, "type", "all");
  return kit::Req("POST", kit::under(acct, label, {TRADING_SETTING, TRADING_HOST}, POSITIONS))
      .headers(headers)
      .json(sealed_body(payload, aes));
}

Json Axis::_rows(const Response& resp, const std::optional<std::string>& aes_key, std::string_view what) {
  Json inner;
  try {
    inner = _open(resp, aes_key);
  } catch (const BrokerError& e) {
    throw BrokerError("Axis Direct: could not read " + std::string(what) + ": " + e.what());
  }
  auto data = inner.find("data");
  if (data == inner.end() || !data->is_array()) return Json::array();
  return std::move(*data);
}

awaitable<Json> Axis::fetch_order_book_rows(Account acct, Send send) const {
  Request req = order_book(acct);
  Response resp = co_await send(std::move(req));
  Json rows = _rows(resp, session_key(acct), "the order book");
  log_fields_once(rows);
  co_return rows;
}

awaitable<std::vector<OrderState>> Axis::fetch_order_book(Account acct, Send send) const {
  const Json rows = co_await fetch_order_book_rows(acct, send);
  std::vector<OrderState> states = _order_states(rows);

  // Filled orders without a price yet, by (script, side) in book order.
  struct Group {
    std::string script;
    Side side;
    std::vector<std::size_t> at;
  };
  std::vector<Group> groups;
  {
    Fills& f = fills();
    std::lock_guard lock(f.mu);
    for (std::size_t i = 0; i < states.size(); ++i) {
      const OrderState& s = states[i];
      const std::string script = kit::counted_text(rows[i], "scriptId");
      if (s.filled_qty == 0 || f.price.contains(s.broker_order_id) || script.empty()) continue;
      const Side side = s.side.value_or(Side::sell);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.script == script && x.side == side; });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{script, side, {}});
      g->at.push_back(i);
    }
  }

  if (!groups.empty()) {
    try {
      Request req = positions(acct);
      Response resp = co_await send(std::move(req));
      const Json prows = _rows(resp, session_key(acct), "positions");
      std::unordered_map<std::string, const Json*> by_script;
      for (const Json& p : prows)
        if (p.is_object()) by_script[kit::counted_text(p, "scriptId")] = &p;
      const std::string today = now_ist().date_str();

      Fills& f = fills();
      std::lock_guard lock(f.mu);
      f.start_day(today);
      for (Group& g : groups) {
        // Another read of this account may have priced these meanwhile; its
        // prices and figures stand.
        std::erase_if(g.at, [&](std::size_t i) { return f.price.contains(states[i].broker_order_id); });
        if (g.at.empty()) continue;
        auto p = by_script.find(g.script);
        const Json& row = p == by_script.end() ? reader::empty_map() : *p->second;
        const bool buy = g.side == Side::buy;
        const std::optional<Decimal> avg = dec_at(row, buy ? "avgBuyPrice" : "avgSellPrice");
        const std::int64_t qty = reader::to_int(member(row, buy ? "buyQty" : "totalSellQuantity"));
        if (!avg || *avg <= Decimal(0) || qty <= 0) continue;
        auto key = std::make_tuple(acct.account_ref, today, g.script, g.side);
        auto [seen_qty, seen_val] = f.seen.contains(key) ? f.seen[key] : std::pair<std::int64_t, Decimal>{0, Decimal(0)};
        const Decimal value = *avg * Decimal(qty);
        const std::int64_t added = qty - seen_qty;
        Decimal px = seen_qty != 0 && added > 0 ? (value - seen_val) / Decimal(added) : *avg;
        px = px > Decimal(0) ? px.quantize(Decimal("0.01")) : *avg;
        f.seen[key] = {qty, value};
        for (std::size_t i : g.at) f.price.emplace(states[i].broker_order_id, px);
      }
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      log::get("executor.brokers.axis")->info("Axis Direct: fill price from positions not read: {}", e.what());
    }
  }

  Fills& f = fills();
  std::lock_guard lock(f.mu);
  for (OrderState& s : states)
    if (auto it = f.price.find(s.broker_order_id); it != f.price.end()) s.avg_price = it->second;
  co_return states;
}

awaitable<std::vector<Position>> Axis::fetch_positions(Account acct, Send send) const {
  Request req = positions(acct);
  Response resp = co_await send(std::move(req));
  const Json rows = _rows(resp, session_key(acct), "positions");
  std::vector<Position> out;
  for (const Json& r : rows)
    if (auto p = _position(r)) out.push_back(std::move(*p));
  co_return out;
}

std::vector<OrderState> Axis::parse_order_book(const Response& resp) const {
  if (holds_payload(resp)) throw BrokerError("Axis Direct: the reply is encrypted, read it with fetch_order_book");
  return _order_states(_rows(resp, std::nullopt, "the order book"));
}

std::vector<Position> Axis::parse_positions(const Response& resp) const {
  if (holds_payload(resp)) throw BrokerError("Axis Direct: the reply is encrypted, read it with fetch_positions");
  std::vector<Position> out;
  for (const Json& r : _rows(resp, std::nullopt, "positions"))
    if (auto p = _position(r)) out.push_back(std::move(*p));
  return out;
}

std::vector<OrderState> Axis::_order_states(const Json& rows) {
  // One state a row (the table reads rows without an id too):
  // `fetch_order_book` pairs them by place, so no row may be passed over.
  for (const Json& o : rows)
    if (!o.is_object()) throw BrokerError("Axis Direct: the order book holds a row that is not an order");
  return kit::book(BOOK_FIELDS, rows, [](OrderState& s, const Json& r) {
    if (!s.avg_price) s.avg_price = price_at(r, "tradedPrice");
    if (!s.avg_price && s.filled_qty != 0 && s.price && !s.price->is_zero()) s.avg_price = s.price;
  });
}

// Position rows name the exchange without its segment ("NSE"); each side is
// the day's at its average and what was carried in at its value.
static const std::map<std::string, std::string, std::less<>> POSITION_EXCH = {{"NSE", "NFO"}, {"BSE", "BFO"}};
static const kit::PositionFields POSITION_FIELDS = {
    .label = "Axis Direct", .symbol = {"tradingSymbol", "symbol"}, .product = {"product"}, .exch = {"exchange"},
    .bought = {"buyQty"}, .bought_carried = {"carryForwardBuyQty"}, .sold = {"totalSellQuantity"},
    .sold_carried = {"carryForwardSellQty"}, .bought_rate = {"avgBuyPrice"},
    .bought_carried_value = {"carryForwardBuyValue"}, .sold_rate = {"avgSellPrice"},
    .sold_carried_value = {"carryForwardSellValue"}, .exchanges = &POSITION_EXCH, .needs_exch = true};

std::optional<Position> Axis::_position(const Json& p) {
  if (!p.is_object()) throw BrokerError("Axis Direct: the positions hold a row that is not a position");
  std::optional<Position> out = kit::position_row(POSITION_FIELDS, p);
  // The script id is the exchange's prefix and the token.
  const std::string sid = kit::counted_text(p, "scriptId");
  if (out && out->symbol.empty()) out->symbol = sid;
  if (out && sid.size() > 2) out->exch_token = sid.substr(2);
  return out;
}

MasterRow Axis::symbol_for(const Instrument& inst, const Master& master) const {
  _exchange(inst);
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (auto row = from_exch_token(inst)) return *row;
  throw BrokerError(inst.label() + ": Axis Direct orders by exchange token and the alert has none");
}

}  // namespace executor::brokers
