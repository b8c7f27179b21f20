#include "executor/brokers/upstox/upstox.h"

#include <cmath>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace upstox {

using reader::member;

const std::vector<std::string> MASTER_URLS = {
    std::string(FILE_HOST) + "/market-quote/instruments/exchange/NSE.json.gz",
    std::string(FILE_HOST) + "/market-quote/instruments/exchange/BSE.json.gz"};

const std::map<std::string, std::string, std::less<>> SEGMENT = {
    {"NFO", "NSE_FO"}, {"BFO", "BSE_FO"}, {"NSE", "NSE_EQ"}, {"BSE", "BSE_EQ"}};
const std::map<std::string, std::string, std::less<>> FO_EXCH = {{"NSE_FO", "NFO"}, {"BSE_FO", "BFO"}};

std::string _err(const Response& resp) {
  const Json& errors = reader::member_or_null(body(resp), "errors");
  if (errors.is_array() && !errors.empty() && errors[0].is_object()) {
    const Json& first = errors[0];
    const std::string message = reader::text_at(first, "message");
    const std::string code = reader::text_of(first, {"errorCode", "error_code"});
    if (!message.empty()) return code.empty() ? message : message + " (" + code + ")";
  }
  return kit::error_text(resp, {"message"});
}

bool _ok(const Response& resp) {
  const Json* word = member(body(resp), "status");
  return resp.status == 200 && word && word->is_string() && word->get_ref<const std::string&>() == "success";
}

std::optional<std::string> _token(std::string_view instrument_key) {
  const std::string_view last = instrument_key.substr(instrument_key.rfind('|') + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> _token(const Json* instrument_key) {
  return _token(instrument_key ? reader::text_or_empty(instrument_key) : std::string());
}

std::string _ist_seconds(std::int64_t ms) {
  // iso() writes milliseconds, cut: the first 19 characters are the whole seconds.
  return iso(DateTime::from_timestamp(static_cast<double>(ms) / 1000.0)).substr(0, 19) + "+05:30";
}

std::string _address_note(const std::string& url) {
  if (url.empty()) return "";
  static constexpr std::string_view MARK = "/notifier/";
  const std::size_t at = url.find(MARK);
  if (at == std::string::npos) return " Upstox sends it to " + cut_utf8(url, 80) + ".";
  const std::string_view tail = std::string_view(url).substr(at + MARK.size());
  return " Upstox sends it to " + url.substr(0, at) + std::string(MARK) + std::string(tail.substr(0, tail.find('/'))) +
         "/\u2026.";
}

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Upstox", {API_SETTING, API}) + std::string(path);
}

void register_drivers(Registrar& r) { r.add<Upstox>("Upstox"); }

}  // namespace upstox

using namespace upstox;
using reader::member;
using reader::text_at;

namespace {

const std::string LABEL = "Upstox";

std::string developer_apps() { return std::string(DEVELOPER_APPS); }

}  // namespace

Upstox::Upstox() {
  name = "upstox";
  daily_reset = DailyReset{3, 30};
  label = LABEL;
  login_kind = "redirect";
  single_session = true;
  notifier = true;
  has_stream = true;
  notifier_where = "your Upstox app (" + developer_apps() + ") > Notifier Webhook Endpoint";
  cred_fields = {{"api_key", "API key", false, true, "From " + developer_apps() + ", your own Upstox app"},
                 {"api_secret", "API secret", true, true, ""},
                 {"redirect_uri", "Redirect URL", false, false,
                  "The redirect URL saved in your Upstox app; it must match this executor's login page"}};
  LoginMethod approve{"approve",
                      "Approve in the Upstox app",
                      "Each trading morning the executor asks Upstox for a login; tap Approve in the Upstox app or on "
                      "WhatsApp and the executor is logged in. Needs the notifier address in your Upstox app.",
                      {"api_key", "api_secret"},
                      {},
                      {},
                      true,
                      true};
  LoginMethod browser{"browser",
                      "Browser login each day",
                      "Log in on Upstox's page in a new tab each day.",
                      {"api_key", "api_secret", "redirect_uri"},
                      {},
                      {}};
  login_methods = {approve, browser};
  rules.static_ip_note = "Register this machine's static IP in your Upstox developer app.";
  setup_steps = {
      "Sign in at " + developer_apps() + " with your Upstox account and click New App.",
      "Set the app's Redirect URL to the callback address shown on this screen.",
      "Add this machine's static public IP to the app if Upstox asks for it (needed for placing orders).",
      "For the approve-in-app login, paste the notifier address shown on this screen in the app's Notifier Webhook "
      "Endpoint field.",
      "Copy the app's API key and API secret into the fields here, then save and log in."};
  token_from_exchange = "{seg}|{token}";
  token_segments = {SEGMENT.begin(), SEGMENT.end()};
}

Headers Upstox::_headers(const Account& acct, bool json_body) const {
  Headers h = {{"Accept", "application/json"}, {"Authorization", "Bearer " + kit::session_token(acct, label)}};
  if (json_body) h.emplace_back("Content-Type", "application/json");
  return h;
}

// ---------------------------------------------------------------- browser login and profile

LoginMethod Upstox::guess_method(const TextMap&) const { return login_methods.at(1); }

std::optional<std::string> Upstox::login_url(const Account& acct, const std::string& redirect,
                                             const std::string& state) const {
  Json query = {{"response_type", "code"}, {"client_id", acct.creds.get("api_key")}, {"redirect_uri", redirect}};
  if (!state.empty()) query["state"] = state;
  return api(acct, "/login/authorization/dialog?") + kit::urlencode(query);
}

std::optional<Request> Upstox::complete_login(const Account& acct, const Json& params) const {
  const std::string code = text_at(params, "code");
  if (code.empty()) {
    const std::string error = text_at(params, "error");
    throw BrokerError("Upstox: no code in the redirect" + (error.empty() ? std::string() : " (" + error + ")"));
  }
  std::string redirect = text_at(params, "redirect_uri");
  if (redirect.empty()) redirect = acct.creds.get("redirect_uri");
  if (redirect.empty()) throw BrokerError("Upstox: add the redirect URL saved in your Upstox app");
  return kit::Req("POST", api(acct, "/login/authorization/token"))
      .header("Accept", "application/json")
      .header("Content-Type", "application/x-www-form-urlencoded")
      .form(Json{{"code", code},
                 {"client_id", acct.creds.get("api_key")},
                 {"client_secret", acct.creds.get("api_secret")},
                 {"redirect_uri", redirect},
                 {"grant_type", "authorization_code"}})
      .build();
}

TextMap Upstox::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError("Upstox login failed: no reply");
  const std::string token = resp->status == 200 ? text_at(body(*resp), "access_token") : std::string();
  if (token.empty()) throw BrokerError("Upstox login failed: " + _err(*resp));
  return TextMap{{"access_token", token}};
}

std::optional<Request> Upstox::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/user/profile")).headers(_headers(acct)).build();
}

TextMap Upstox::parse_profile(const Response& resp) const {
  const Json& data = reader::member_or_null(body(resp), "data");
  const std::string user = data.is_object() ? text_at(data, "user_id") : std::string();
  if (!_ok(resp) || user.empty()) throw BrokerError("Upstox profile: " + _err(resp));
  TextMap out{{"client_code", user}, {"name", text_at(data, "user_name")}};
  if (std::string email = text_at(data, "email"); !email.empty()) out.set("email", std::move(email));
  return out;
}

// ---------------------------------------------------------------- approve-in-app login

Request Upstox::token_request(const Account& acct) const {
  const std::string key = trim(acct.creds.get("api_key")), secret = acct.creds.get("api_secret");
  if (key.empty() || secret.empty()) throw BrokerError("Upstox: add your API key and API secret first");
  // The key is one path segment whatever it holds: a "/", "?" or "#" in a
  // typed key must not change which address the secret goes to.
  std::string url(TOKEN_REQUEST);
  url.replace(url.find("{key}"), 5, kit::quote(key, ""));
  return kit::Req("POST", url)
      .header("Accept", "application/json")
      .header("Content-Type", "application/json")
      .json(Json{{"client_secret", secret}})
      .build();
}

awaitable<TextMap> Upstox::login(Account acct, Json params, Send send) const {
  const std::optional<LoginMethod> method = method_of(acct.creds);
  const bool returned = !text_at(params, "code").empty() || !text_at(params, "error").empty();
  if (returned || !method || method->id != "approve") {
    auto browser = BrokerDriver::login(std::move(acct), std::move(params), std::move(send));
    co_return co_await std::move(browser);
  }
  Request req = token_request(acct);
  const Response reply = co_await send(std::move(req));
  if (!_ok(reply)) throw BrokerError("Upstox login request failed: " + _err(reply));
  const Json& data = reader::member_or_null(body(reply), "data");
  const std::string url = data.is_object() ? text_at(data, "notifier_url") : std::string();
  throw Pending(
      "Approve the login in your Upstox app or on WhatsApp. The executor is logged in as soon as you approve." +
      _address_note(url));
}

namespace {

// Epoch milliseconds of a notification's `expires_at`: a whole number, its
// text, or a fractional number cut to its whole part.
std::optional<std::int64_t> expiry_ms(const Json* v) {
  if (!v || v->is_boolean()) return std::nullopt;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e15) return std::nullopt;
  }
  return kit::whole_number(v);
}

}  // namespace

awaitable<TextMap> Upstox::notified(Account acct, Json payload, Send send) const {
  const std::string token = text_at(payload, "access_token");
  if (text_at(payload, "message_type") != "access_token" || token.empty())
    throw BrokerError("not an access-token message");
  if (text_at(payload, "client_id") != trim(acct.creds.get("api_key")))
    throw BrokerError("the token is for another Upstox app");
  // The token is not the account's yet: the profile is read with it directly.
  Request req = kit::Req("GET", api(acct, "/user/profile"))
                    .header("Accept", "application/json")
                    .header("Authorization", "Bearer " + token)
                    .build();
  const Response reply = co_await send(std::move(req));
  const TextMap prof = parse_profile(reply);
  const std::string expected = to_upper(trim(acct.client_code));
  const std::string got = prof.get("client_code");
  if (!expected.empty() && to_upper(got) != expected)
    throw BrokerError("the token is for Upstox client " + got + ", not " + expected);
  TextMap session{{"access_token", token}};
  if (auto ms = expiry_ms(member(payload, "expires_at"))) session.set("token_validity", _ist_seconds(*ms));
  co_return session;
}

}  // namespace executor::brokers
