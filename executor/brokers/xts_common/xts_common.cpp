// The XTS driver's set-up, addresses, headers, login and profile, and the
// reply helpers every XTS reader shares.
#include "executor/brokers/xts_common/xts_common.h"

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

namespace xts_common {

const std::map<std::string, std::string, std::less<>> SEGMENT = {
    {"NFO", "NSEFO"}, {"BFO", "BSEFO"}, {"NSE", "NSECM"}, {"BSE", "BSECM"}};

const std::map<std::string, std::string, std::less<>> EXCH_OF = [] {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [exch, segment] : SEGMENT) out.emplace(segment, exch);
  return out;
}();

std::string _err(const Response& resp) { return kit::error_text(resp, {"description", "message"}, {"code"}); }

bool _ok(const Response& resp) { return kit::reply_is(resp, 200, "type", "success"); }

const Json& _result(const Response& resp) {
  static const Json none;
  return _ok(resp) ? reader::member_or_null(body(resp), "result") : none;
}

void register_drivers(Registrar&) {}

}  // namespace xts_common

using namespace xts_common;
using reader::member;
using reader::text_at;

XtsDriver::XtsDriver() {
  name = "xts";
  label = "XTS";
  login_kind = "keys";
  orders_supported = false;
  token_from_exchange = "{token}";
  has_stream = true;
  cred_fields = {{"api_key", "Interactive API app key", false, true, "The App Key of your own XTS Interactive API app"},
                 {"api_secret", "Interactive API secret key", true, true, "The Secret Key of the same app"}};
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.supports_quote = false;
  rules.static_ip_note = "Register this machine's static IP with your broker for API trading.";
}

// ---------------------------------------------------------------- addresses and headers

std::string XtsDriver::_base(const Account* acct) const {
  std::string typed = acct ? acct->creds.get("xts_host") : std::string();
  // The app's key and secret go to a typed address: only over https, to a
  // host, as the save checked it (a value stored before is checked here).
  if (!trim(typed).empty()) {
    std::optional<std::string> base = kit::typed_address(typed);
    if (!base) throw BrokerError(label + ": " + kit::typed_address_rule("XTS server address", typed));
    return *base;
  }
  // No broker publishes its XTS address: the built-in one is a setting
  // (brokers.<broker>.api_url), and an address typed into the account wins.
  if (acct) typed = kit::address(*acct, label, {API_SETTING, api_base});
  std::string base = trim(typed.empty() ? api_base : typed);
  if (!base.empty() && base.find("://") == std::string::npos) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string XtsDriver::_url(std::string_view path, const Account* acct) const {
  std::string root = _base(acct);
  if (root.empty()) throw BrokerError(label + ": no XTS address is set for this broker");
  constexpr std::string_view API_ROOT = "/interactive";
  if (root.ends_with(API_ROOT)) root.resize(root.size() - API_ROOT.size());
  return root + std::string(API_ROOT) + std::string(path);
}

Headers XtsDriver::_headers(const Account& acct) const {
  return {{"Content-Type", "application/json"}, {"Authorization", kit::session_token(acct, label)}};
}

bool XtsDriver::_dealer(const Account& acct) { return trim(acct.creds.get(DEALER_KEY)) == "1"; }

std::string XtsDriver::_client_id(const Account& acct) const {
  std::string id = acct.creds.get("client_id");
  if (id.empty()) id = acct.client_code;
  id = trim(id);
  if (id.empty()) throw BrokerError(label + ": log in first (no client id in today's session)");
  return id;
}

// A dealer's login acts for many clients, so its calls name the one they are
// for; an investor's login is its client's own and names none. The id is
// percent-encoded, so that it can add no parameter of its own.
std::string XtsDriver::_dealer_query(const Account& acct, char sep) const {
  if (!_dealer(acct)) return "";
  return std::string(1, sep) + "clientID=" + kit::quote(_client_id(acct), "");
}

// ---------------------------------------------------------------- login and profile

std::optional<Request> XtsDriver::complete_login(const Account& acct, const Json&) const {
  const std::string key = trim(acct.creds.get("api_key")), secret = trim(acct.creds.get("api_secret"));
  if (key.empty() || secret.empty())
    throw BrokerError(label + ": add your Interactive API app key and secret key first");
  return kit::Req("POST", _url("/user/session", &acct))
      .form("secretKey", secret)
      .form("appKey", key)
      .form("source", "WEBAPI")
      .build();
}

TextMap XtsDriver::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError(label + " login failed: no reply");
  const Json& result = _result(*resp);
  const std::string token = reader::blank(member(result, "token")) ? "" : text_at(result, "token");
  if (token.empty())
    throw BrokerError(label + " login failed: " + (_ok(*resp) ? std::string("no session token") : _err(*resp)));
  TextMap session{{"access_token", token}};
  if (const std::string user = text_at(result, "userID"); !user.empty()) session.set("client_id", to_upper(user));
  // A dealer login acts for clients and names the client on every order; an
  // investor login is the client itself and names none.
  const Json* investor = member(result, "isInvestorClient");
  if (investor && investor->is_boolean() && !investor->get<bool>()) session.set(std::string(DEALER_KEY), "1");
  return session;
}

std::optional<Request> XtsDriver::profile(const Account& acct) const {
  std::string url = _url("/user/profile" + _dealer_query(acct, '?'), &acct);
  return kit::Req("GET", std::move(url)).headers(_headers(acct)).build();
}

TextMap XtsDriver::parse_profile(const Response& resp) const {
  const Json& result = _result(resp);
  const std::string client = text_at(result, "ClientId");
  if (!result.is_object() || client.empty())
    throw BrokerError(label + ": could not read your profile: " + _err(resp));
  TextMap profile{{"client_code", to_upper(client)}, {"name", trim(text_at(result, "ClientName"))}};
  if (const std::string email = text_at(result, "EmailId"); !email.empty()) profile.set("email", email);
  return profile;
}

}  // namespace executor::brokers
