// The Kotak Neo driver's identity, its login in two steps, the profile and
// the stored session, and the reply readers every part of the driver uses.
#include "executor/brokers/kotak/kotak.h"

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/nse.h"
#include "executor/brokers/kit/origin.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

namespace kotak {

const std::map<std::string, std::string, std::less<>> SEG = {
    {"NFO", "nse_fo"}, {"BFO", "bse_fo"}, {"NSE", "nse_cm"}, {"BSE", "bse_cm"}};

const std::map<std::string, std::string, std::less<>> EXCH_OF = [] {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [exch, seg] : SEG) out.emplace(seg, exch);
  return out;
}();

namespace {
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string _err(const Response& resp) {
  const Json* errors = reader::member(body(resp), "error");
  if (errors && errors->is_array() && !errors->empty())
    if (std::optional<std::string> message = kit::given_text((*errors)[0], "message")) return std::move(*message);
  return kit::error_text(resp, {"message", "emsg", "errMsg"});
}

Json _data(const Response& resp) {
  const Json* d = reader::member(body(resp), "data");
  if (d && d->is_string()) {
    Json parsed = loads_or_discarded(d->get_ref<const std::string&>());
    return parsed.is_object() ? parsed : Json::object();
  }
  return d && d->is_object() ? *d : Json::object();
}

Json _claims(std::string_view token) { return kit::jwt_claims(token); }

std::string _mobile(std::string_view m) {
  std::string digits;
  for (char c : m)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() == 12 && digits.starts_with("91")) digits.erase(0, 2);
  return digits;
}

std::string trading_symbol(const Instrument& inst) {
  if (inst.type() == "EQ") return to_upper(inst.symbol()) + (inst.exch() == "NSE" ? "-EQ" : "");
  if (!inst.expiry() || inst.expiry()->empty())
    throw std::invalid_argument("invalid date: " + inst.label() + " has no expiry");
  return kit::trading_symbol(inst);
}

bool _kotak_base(std::string_view base) { return kit::https_under(base, DOMAIN); }

std::string _login(const Account& acct) { return kit::address(acct, "Kotak Neo", {LOGIN_SETTING, LOGIN}); }

std::string _fin_key(const Account& acct) {
  const std::string set = trim(acct.creds.get(FIN_KEY_SETTING));
  return set.empty() ? std::string(FIN_KEY) : set;
}

void register_drivers(Registrar& r) { r.add<Kotak>("Kotak"); }

}  // namespace kotak

using namespace kotak;

namespace {

const std::string LABEL = "Kotak Neo";

// What the TOTP step hands the MPIN step.
struct ViewToken {
  std::string token, sid;
};

// The login's calls are built and read outside the coroutine: GCC 12 cannot
// keep braced initialiser lists in a coroutine frame.
ViewToken read_view_token(const Response& resp) {
  const Json data = resp.status == 200 ? _data(resp) : Json::object();
  ViewToken view{kit::counted_text(data, "token"), kit::counted_text(data, "sid")};
  if (view.token.empty() || view.sid.empty())
    throw BrokerError("Kotak Neo login failed at the TOTP step: " +
                      (resp.status != 200 ? _err(resp) : std::string("no view token")));
  return view;
}

Request session_token_request(const Account& acct, const ViewToken& view) {
  return kit::Req("POST", _login(acct) + std::string(SESSION_TOKEN_PATH))
      .header("Authorization", trim(acct.creds.get("api_key")))
      .header("neo-fin-key", _fin_key(acct))
      .header("Content-Type", "application/json")
      .header("sid", view.sid)
      .header("Auth", view.token)
      .json(object_of("mpin", acct.creds.get("mpin")));
}

TextMap read_session(const Response& resp, const ViewToken& view) {
  const Json data = resp.status == 200 ? _data(resp) : Json::object();
  const std::string token = kit::counted_text(data, "token");
  if (token.empty())
    throw BrokerError("Kotak Neo login failed at the MPIN step: " +
                      (resp.status != 200 ? _err(resp) : std::string("no session token")));
  const std::string base = without_trailing_slashes(kit::counted_text(data, "baseUrl"));
  if (base.empty()) throw BrokerError("Kotak Neo login failed: the reply had no account server address, try again");
  // Every later call carries the session there.
  if (!_kotak_base(base))
    throw BrokerError("Kotak Neo login failed: the reply named an account server that is not Kotak's, try again");
  std::string sid = kit::counted_text(data, "sid");
  TextMap session{{"access_token", token}, {"session_id", sid.empty() ? view.sid : sid}, {"base_url", base}};
  std::string ucc = kit::counted_text(data, "ucc");
  if (ucc.empty()) ucc = kit::counted_text(_claims(token), "ucc");
  if (!ucc.empty()) session.set("client_code", to_upper(ucc));
  if (std::string name = kit::counted_text(data, "greetingName"); !name.empty()) session.set("name", name);
  return session;
}

TextMap profile_of(const Account& acct) {
  const std::string token = kit::session_token(acct, LABEL);
  std::string code = acct.creds.get("client_code");
  if (code.empty()) code = kit::counted_text(_claims(token), "ucc");
  if (code.empty()) code = acct.creds.get("ucc");
  if (code.empty()) code = acct.client_code;
  return TextMap{{"client_code", to_upper(code)}, {"name", acct.creds.get("name")}};
}

}  // namespace

Kotak::Kotak(TimeSource now) : now_(std::move(now)) {
  name = "kotak";
  label = LABEL;
  session_ip_bound = true;
  login_kind = "totp";
  orders_supported = true;
  cred_fields = {
      {"api_key", "Neo API access token", true, true, "The access token shown for your app in the Neo API dashboard"},
      {"mobile", "Registered mobile number", false, true, "10 digits, the number on your Kotak account"},
      {"ucc", "Client code (UCC)", false, true, "Your Kotak Neo client code"},
      {"mpin", "MPIN", true, true, "The 6-digit MPIN you use in the Neo app"},
      {"totp_secret", "TOTP secret", true, false,
       "The key shown when you enable TOTP for the Neo API (the text under the QR code). Leave empty to type a code "
       "at each login."}};
  login_inputs = {{"totp", "6-digit TOTP", false, false, "Only needed when no TOTP secret is saved"}};
  login_methods = totp_methods({"api_key", "mobile", "ucc", "mpin"}, LABEL);
  rules.static_ip_note =
      "Kotak wants the trade API session created from your registered static IP: register this machine's static "
      "public IP in your Neo API dashboard and log in from this machine.";
  setup_steps = {
      "Open the Kotak Neo web or app, go to the Trade API section and create an application.",
      "Register this machine's static public IP for the application; Kotak only accepts the session from it.",
      "Enable TOTP for the Trade API and scan the QR code with an authenticator app; copy the text key under the QR "
      "code if you want logins without typing a code.",
      "Copy the access token shown for your application, your client code (UCC), registered mobile and MPIN into the "
      "fields here, then save.",
      "Click Log in, typing today's 6-digit TOTP if no TOTP secret is saved."};
  has_stream = true;
}

// ---------------------------------------------------------------- login

std::string Kotak::_totp(const Account& acct, const Json& params) const {
  std::string typed = trim(reader::text_at(params, "totp"));
  if (!typed.empty()) return typed;
  std::string secret;
  for (char c : acct.creds.get("totp_secret"))
    if (c != ' ') secret += to_upper(c);
  if (secret.empty()) throw BrokerError("Kotak Neo: add your TOTP secret, or type today's TOTP");
  std::optional<std::string> code = totp_code(std::move(secret), static_cast<std::time_t>(now_()));
  if (!code) throw BrokerError("Kotak Neo: the TOTP secret is not valid, copy it again from the Neo API page");
  return *code;
}

Request Kotak::view_token_request(const Account& acct, const Json& params) const {
  const std::string token = trim(acct.creds.get("api_key"));
  const std::string mobile = _mobile(acct.creds.get("mobile"));
  std::string ucc = trim(acct.creds.get("ucc"));
  if (ucc.empty()) ucc = trim(acct.client_code);
  ucc = to_upper(ucc);
  if (token.empty() || mobile.empty() || ucc.empty() || acct.creds.get("mpin").empty())
    throw BrokerError("Kotak Neo: add your access token, mobile number, client code and MPIN first");
  return kit::Req("POST", _login(acct) + std::string(VIEW_TOKEN_PATH))
      .header("Authorization", token)
      .header("neo-fin-key", _fin_key(acct))
      .header("Content-Type", "application/json")
      .json(object_of("mobileNumber", "+91" + mobile, "ucc", ucc, "totp", _totp(acct, params)));
}

awaitable<TextMap> Kotak::login(Account acct, Json params, Send send) const {
  Request first = view_token_request(acct, params);
  const Response view_reply = co_await send(std::move(first));
  const ViewToken view = read_view_token(view_reply);
  Request second = session_token_request(acct, view);
  const Response session_reply = co_await send(std::move(second));
  co_return read_session(session_reply, view);
}

// ---------------------------------------------------------------- profile and session

awaitable<TextMap> Kotak::fetch_profile(Account acct, Send) const { co_return profile_of(acct); }

TextMap Kotak::parse_profile(const Response& resp) const {
  const Json data = resp.status == 200 ? _data(resp) : Json::object();
  const std::string token = kit::counted_text(data, "token");
  std::string code = kit::counted_text(data, "ucc");
  if (code.empty()) code = kit::counted_text(_claims(token), "ucc");
  if (token.empty() || code.empty()) throw BrokerError("Kotak Neo: " + _err(resp));
  return TextMap{{"client_code", to_upper(code)}, {"name", kit::counted_text(data, "greetingName")}};
}

Kotak::Session Kotak::_session(const Account& acct) {
  Session s{acct.creds.get("access_token"), acct.creds.get("session_id"),
            without_trailing_slashes(acct.creds.get("base_url"))};
  if (s.token.empty() || s.sid.empty() || s.base.empty()) throw BrokerError(kit::session_missing(LABEL));
  if (!_kotak_base(s.base))
    throw BrokerError("Kotak Neo: the stored session names an account server that is not Kotak's, log in again");
  return s;
}

// ---------------------------------------------------------------- symbols

std::vector<std::string> Kotak::master_urls() const {
  const std::string day = DateTime::from_timestamp(now_(), IST).date_str();
  std::vector<std::string> out;
  for (std::string_view seg : {"nse_fo", "bse_fo"}) {
    std::string url(MASTER);
    url.replace(url.find("{day}"), 5, day);
    url.replace(url.find("{seg}"), 5, seg);
    out.push_back(std::move(url));
  }
  return out;
}

MasterRow Kotak::symbol_for(const Instrument& inst, const Master& master) const {
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  const std::string& t = inst.type();
  const bool kind = t == "CE" || t == "PE" || t == "FUT" || t == "EQ";
  const bool dated = t == "EQ" || (inst.expiry() && !inst.expiry()->empty());
  if (!SEG.contains(inst.exch()) || !kind || !dated)
    throw BrokerError("Kotak Neo: " + inst.label() + " is not supported");
  return MasterRow{inst.key(), trading_symbol(inst), "", inst.exch_token().value_or(""), inst.lot_size(),
                   std::nullopt, 0};
}

}  // namespace executor::brokers
