/*
 * Builds the HTTP requests of the 5paisa driver and reads their replies, from login through
 * orders, quotes and the order book to positions and funds. A builder wraps a head with the app
 * key and a body in one JSON envelope, and a parser reads the reply's "body" object and takes its
 * failure text from _err. Login gets a request token, from a TOTP call or from the broker's page,
 * and trades it for an access token whose session fields later calls read as credentials. Modify
 * and cancel need the exchange's own order id, which the driver keeps in a map filled while place
 * replies and order books are parsed, so one of those must be read first.
 */
#include "executor/brokers/fivepaisa/fivepaisa.h"

#include <stdexcept>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace fivepaisa {

// The pair goes out as Exchange and ExchangeType, so an NFO order is sent as "N" and "D".
// symbol_for refuses an exchange that has no entry here.
const std::map<std::string, ExchPair, std::less<>> EXCH = {
    {"NFO", {"N", "D"}}, {"BFO", {"B", "D"}}, {"NSE", {"N", "C"}}, {"BSE", {"B", "C"}}};

// The same table read backwards: ("B", "D") gives BFO. It is filled from EXCH while the program
// starts, and objects of one file are initialised in the order they are defined, so it must stay
// below EXCH.
const std::map<ExchPair, std::string> EXCH_OF = [] {
  // emplace keeps the first entry for a key, so if two exchanges ever shared a pair, the one
  // earlier in the alphabet would win.
  std::map<ExchPair, std::string> out;
  for (const auto& [exch, pair] : EXCH) out.emplace(pair, exch);
  return out;
}();

// A null response reads as an empty map, so a lookup on the result finds nothing and the caller
// needs no null check.
const Json& _body(const Response* resp) {
  return resp ? reader::object_at(body(*resp), "body") : reader::empty_map();
}

// Falls through three sources: a message found in the JSON, then the raw reply text cut to 200,
// then the bare status such as "HTTP 502".
std::string _err(const Response* resp) {
  if (!resp) return "no reply";
  const Json& j = body(*resp);
  // Each key is read from its own map: the body's message, then the head's
  // descriptions, then the top-level message.
  const Json* maps[] = {&reader::object_at(j, "body"), &reader::object_at(j, "head"), &j};
  // The number is an index into maps above: 0 the body, 1 the head, 2 the top level. The two must
  // be changed together.
  static constexpr std::pair<int, std::string_view> WHERE[] = {
      {0, "Message"}, {1, "statusDescription"}, {1, "StatusDescription"}, {2, "message"}};
  const Json* why = nullptr;
  // The order of WHERE is the priority. With a blank body "Message" and a head "statusDescription"
  // of "Invalid key", the loop passes over the first and stops at the second.
  for (const auto& [m, key] : WHERE) {
    const Json* v = reader::member(*maps[m], key);
    if (reader::counts(v)) {
      why = v;
      break;
    }
  }
  if (why) return reader::text(*why);
  if (!resp->text.empty()) return cut_utf8(resp->text, 200);
  return "HTTP " + std::to_string(resp->status);
}

Json _jwt_claims(std::string_view token) { return kit::jwt_claims(token); }

void register_drivers(Registrar& r) { r.add<FivePaisa>("FivePaisa"); }

}  // namespace fivepaisa

using namespace fivepaisa;
using reader::member;
using reader::text_at;

namespace {

// Begins with a full stop because login appends it straight to the broker's own message.
const std::string TOTP_HINT =
    ". The code made from your saved TOTP secret was refused, so the secret is probably out of date (5paisa gives a "
    "new one each time TOTP is set up). Copy the current TOTP secret from 5paisa and save it again, or log in with the "
    "code from your authenticator app.";

std::string at(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

// Both parts are taken by value and moved in, so a caller that passes its Json with std::move must
// not read it afterwards.
Json envelope(Json head, Json body) {
  Json j = Json::object();
  j["head"] = std::move(head);
  j["body"] = std::move(body);
  return j;
}

// Callers bring their own headers, Content-Type included; the login calls have no session to build
// an Authorization header from.
Request post(const std::string& url, Headers headers, Json json) {
  return kit::Req("POST", url).headers(headers).json(std::move(json)).build();
}

// 5paisa's order status words, exactly as written; any other is "pending".
// An order book row's "BuySell"; any other word leaves the row without a side.
const kit::SideWords SIDES = {{"B", Side::buy}, {"S", Side::sell}};

// Matching is by exact case, and the words differ in it: "Rejected By 5P" has a capital B,
// "Rejected by Exch" a small one. "Xmitted" maps to pending, the status a row without a word also
// gets, which is why more_of_order checks for the word itself.
const kit::StatusWords STATUS(
    {{"Fully Executed", BrokerStatus::complete}, {"Cancelled", BrokerStatus::cancelled},
     {"AH Cancelled", BrokerStatus::cancelled},  {"Rejected By 5P", BrokerStatus::rejected},
     {"Rejected by Exch", BrokerStatus::rejected}, {"Pending", BrokerStatus::open},
     {"Modified", BrokerStatus::open},           {"SL Triggered", BrokerStatus::open},
     {"AH Placed", BrokerStatus::open},          {"AH Modified", BrokerStatus::open},
     {"Partially Executed", BrokerStatus::open}, {"Xmitted", BrokerStatus::pending}},
    kit::Case::exact);

// The status of a row without an "OrderStatus", by its request type.
BrokerStatus request_status(const std::string& type) {
  // Reached when the fills do not cover the quantity, so complete is not among the answers here.
  if (type == "C") return BrokerStatus::cancelled;
  if (type == "P" || type == "M" || type == "S") return BrokerStatus::open;
  // An empty or unknown type stays pending and does not claim that the order is live.
  return BrokerStatus::pending;
}

using kit::dec_at;

// Either spelling of the id; a zero one gives way to the other.
const kit::BookFields& BOOK = kit::declare({.label = "5paisa", .id = {"BrokerOrderId", "BrokerOrderID"},
                                            .status = {"OrderStatus"}, .side = {"BuySell"}, .qty = {"Qty"},
                                            .filled = {"TradedQty"}, .avg_price = {"AveragePrice"},
                                            .price = {"Rate"}, .tag = {"RemoteOrderID"}, .symbol = {"ScripName"},
                                            .token = {"ScripCode"}, .message = {"Reason"}, .statuses = &STATUS,
                                            .sides = &SIDES, .skip_without_id = true});

// A row without a status word tells its state by its fills, else by its
// request type.
void more_of_order(OrderState& s, const Json& r) {
  // Only a row read as pending may lack its word.
  if (s.status != BrokerStatus::pending || reader::counts(member(r, "OrderStatus"))) return;
  // With qty 50 and 50 filled the row is complete; with 20 filled the request type decides, so "M"
  // gives open. The test for a zero qty keeps a row of 0 filled out of 0 from passing as complete.
  s.status = s.qty != 0 && s.filled_qty >= s.qty ? BrokerStatus::complete
                                                 : request_status(kit::counted_text(r, "RequestType"));
  // The status may just have changed, so the message is worked out again to go with the new one.
  s.message = kit::StatusWords::message_for(s.status, kit::counted_text(r, "Reason"));
}

// The exchange of the Exch and ExchType pair, by hand.
const kit::PositionFields POSITION = {.label = "5paisa", .symbol = {"ScripName"}, .net = {"NetQty"},
                                      .product = {"OrderFor"}, .token = {"ScripCode"}, .pnl = {"BookedPL"},
                                      .unrealised = {"MTOM"}, .bought = {"BuyQty"}, .bought_carried = {"CFQty"},
                                      .sold = {"SellQty"}, .buy_avg = {"BuyAvgRate"}, .sell_avg = {"SellAvgRate"}};

// Adjusts a position after the fields named in POSITION have been read: it settles the flat row
// and fills in the exchange, which takes two columns to tell.
void more_of_position(Position& p, const Json& r) {
  // An empty NetQty is a flat row, not one to work out from the day's trades.
  if (const Json* net = member(r, "NetQty"); net && net->is_string() && net->get_ref<const std::string&>().empty()) {
    p.net_qty = 0;
    // A flat row holds nothing, so an average price left on it would describe no holding.
    p.avg_price.reset();
  }
  const Json* ex = member(r, "Exch");
  const Json* type = member(r, "ExchType");
  // Both columns must be strings, and the lookup is by exact case: "N" with "C" gives NSE.
  // Otherwise p.exch is left as it was.
  if (ex && type && ex->is_string() && type->is_string()) {
    auto it = EXCH_OF.find({ex->get<std::string>(), type->get<std::string>()});
    if (it != EXCH_OF.end()) p.exch = it->second;
  }
}

}  // namespace

FivePaisa::FivePaisa() {
  name = "fivepaisa";
  label = "5paisa";
  login_kind = "totp";
  orders_supported = true;
  token_from_exchange = "{token}";
  redirect_login = true;
  has_stream = true;
  cred_fields = {
      {"user_key", "User key", false, true,
       "From your own 5paisa API app (the App / User key). Put your 5paisa client code in the account's client code."},
      {"encryption_key", "Encryption key", true, true, "The encryption key of that same API app"},
      {"user_id", "User ID", false, true, "The app's User ID shown with the keys"},
      {"pin", "Login PIN", true, true, "Your 5paisa login PIN (MPIN)"},
      {"totp_secret", "TOTP secret", true, false,
       "The key shown when you enable TOTP for your 5paisa login (the text under the QR code). Leave it empty to type "
       "the 6-digit code at each login."}};
  // Optional, because _totp makes the code itself when the secret is saved; a code typed here wins
  // over the saved secret.
  login_inputs = {{"totp", "6-digit TOTP code", false, false,
                   "Only if you did not save the TOTP secret: the code from your authenticator app."}};
  login_methods = totp_methods({"user_key", "encryption_key", "user_id", "pin"}, "5paisa");
  // The page login leaves out the PIN, which the user's own login on the broker's page makes
  // needless here. The encryption key and user ID stay, since access_token_request needs them on
  // both routes.
  const std::vector<std::string> page_fields = {"user_key", "encryption_key", "user_id"};
  login_methods.push_back(LoginMethod{
      "oauth", "OAuth: log in on 5paisa's page",
      "Each login opens 5paisa's login page in a new tab, where you log in with your 5paisa details. Paste the "
      "callback address shown here as the app's Response / Redirect URL first.",
      page_fields, page_fields, {}, false, false});
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.static_ip_note = "Register this machine's static public IP in your 5paisa API app.";
  setup_steps = {
      "Sign in to 5paisa's developer portal (" + std::string(DEVELOPER_PORTAL) +
          ") with your 5paisa account and create an API app.",
      "Copy the app's User key, Encryption key and User ID into the fields here, and your client code into the "
      "account's client code.",
      "Paste the callback address shown on this screen as the app's Response / Redirect URL (needed for the OAuth "
      "login on 5paisa's page).",
      "Register this machine's static public IP in the app if 5paisa asks for it (needed for placing orders).",
      "Turn on TOTP for your 5paisa login and paste the TOTP secret (the text under the QR code), or type the 6-digit "
      "code each time you log in. Enter your PIN too."};
}

// ---------------------------------------------------------------- framing

std::string FivePaisa::_key(const Account& acct) const {
  std::string key = acct.creds.get("user_key");
  // "api_key" is a second name for the same credential, used when "user_key" is empty.
  if (key.empty()) key = acct.creds.get("api_key");
  key = trim(key);
  if (key.empty()) throw BrokerError("5paisa: add your API app's user key first");
  return key;
}

// The account's own field wins over the saved credential. _order_code prefers them the other way
// round.
std::string FivePaisa::_client_code(const Account& acct) {
  return trim(!acct.client_code.empty() ? acct.client_code : acct.creds.get("client_code"));
}

std::string FivePaisa::_session(const Account& acct) {
  return kit::session_token(acct, "5paisa");
}

// Prefers the "client_code" credential, the name under which parse_access_token returns the code
// that really logged in, and falls back to the account's field. The result is upper case, and an
// empty one is refused before a request is built.
std::string FivePaisa::_order_code(const Account& acct) const {
  std::string code = acct.creds.get("client_code");
  code = to_upper(code.empty() ? _client_code(acct) : code);
  if (code.empty()) throw BrokerError("5paisa: add your 5paisa client code as the account's client code");
  return code;
}

Headers FivePaisa::_session_headers(const Account& acct) const {
  Headers h = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + _session(acct)}};
  std::string set = trim(acct.settings.get(API_UID_SETTING));
  // The account's setting replaces the built-in id; one that is empty or all spaces counts as not
  // set.
  h.emplace_back("5Paisa-API-Uid", set.empty() ? std::string(API_UID) : set);
  return h;
}

// Session calls spell the field "key", while totp_login and access_token_request build their own
// head with "Key".
Json FivePaisa::_head(const Account& acct) const { return Json{{"key", _key(acct)}}; }

// ---------------------------------------------------------------- login

std::optional<std::string> FivePaisa::login_url(const Account& acct, const std::string& redirect,
                                                const std::string& state) const {
  // Throws through _key when the app's user key is missing, so no login address is made without
  // it.
  Json query = {{"VendorKey", _key(acct)}, {"ResponseURL", redirect}};
  // State is left out altogether when empty, as it is when login asks for the address.
  if (!state.empty()) query["State"] = state;
  return kit::address(acct, label, {LOGIN_PAGE_SETTING, LOGIN_PAGE}) + "?" + kit::urlencode(query);
}

// A request token in params goes straight to the exchange for an access token; without one, the
// page route stops by throwing NeedInput, and the TOTP route fetches the token itself. The
// arguments are taken by value because a coroutine outlives the caller's expression once it
// suspends, and references could dangle after co_await.
awaitable<TextMap> FivePaisa::login(Account acct, Json params, Send send) const {
  std::string rt = trim(reader::text_of(params, {"RequestToken", "request_token"}));
  if (rt.empty()) {
    // An error handed back by the login page is reported before a route is chosen; otherwise a
    // refused login would just start over.
    if (std::string error = reader::text_of(params, {"error", "Error"}); !error.empty())
      throw BrokerError("5paisa login was not completed: " + error);
    const std::string typed_code = trim(text_at(params, "totp"));
    // The page is used when the account asks for it, or when PIN, typed code and saved secret are
    // all missing. A saved PIN alone stays on the TOTP route, where _totp then asks for the code.
    const bool page = acct.creds.get("login_method") == "oauth" ||
                      (trim(acct.creds.get("pin")).empty() && typed_code.empty() &&
                       trim(acct.creds.get("totp_secret")).empty());
    if (page) {
      std::string back = trim(text_at(params, "redirect_uri"));
      if (back.empty())
        throw BrokerError("5paisa: no callback address for the login page; start the login from the executor");
      std::string url = *login_url(acct, back);
      // Not a failure: the exception carries the address to open, and the login goes on in a later
      // call whose params hold the request token.
      throw NeedInput("Log in on 5paisa's page to finish", {}, TextMap{{"url", url}});
    }
    // Remembers where the code came from, because the hint about a stale secret makes no sense for
    // a code the user typed.
    const bool typed = !typed_code.empty();
    try {
      Request req = totp_login(acct, _totp(acct, params));
      Response resp = co_await send(std::move(req));
      rt = parse_totp_login(resp);
    } catch (const BrokerError& e) {
      // A code the executor made itself was refused: the saved secret is the
      // likely fault, which the broker's own words do not say.
      std::string what = e.what();
      // The text is lowered first, so "Invalid TOTP" and "wrong OTP" both match "otp".
      if (!typed && to_lower(what).find("otp") != std::string::npos) throw BrokerError(what + TOTP_HINT);
      // A bare throw keeps the exception's own type, which a new BrokerError would lose.
      throw;
    }
  }
  // Both routes meet here with a request token in rt. The token from the page and the one from the
  // TOTP call are traded in the same way.
  Request req = access_token_request(acct, rt);
  Response resp = co_await send(std::move(req));
  co_return parse_access_token(acct, resp);
}

// Takes a typed code first, then makes one from the saved secret, and asks the user when there is
// neither. A caller can pass now to fix the time the code is made for.
std::string FivePaisa::_totp(const Account& acct, const Json& params, std::optional<std::time_t> now) const {
  std::string code = trim(text_at(params, "totp"));
  if (!code.empty()) return code;
  std::string seed = acct.creds.get("totp_secret");
  // A secret copied in groups works too: "abcd efgh" loses its space here and is upper-cased
  // below, giving "ABCDEFGH".
  seed.erase(std::remove(seed.begin(), seed.end(), ' '), seed.end());
  if (seed.empty())
    throw NeedInput("Enter the 6-digit code from your authenticator app",
                    {TextMap{{"name", "totp"}, {"label", "TOTP code"}, {"secret", "0"}}});
  // The shared generator reads the same secret; only its sentences differ.
  Account with_seed;
  // The fresh account holds nothing but the tidied secret, and empty params go with it, so the
  // generator reads this text and not the one saved with the account.
  with_seed.creds.set("totp_secret", to_upper(seed));
  try {
    return totp_now(with_seed, Json::object(), label, now);
  } catch (const BrokerError&) {
    throw BrokerError("5paisa: the TOTP secret is not valid, copy it again from 5paisa");
  }
}

// Runs before a session exists, so it sends no Authorization header. The client code travels in
// the field "Email_ID".
Request FivePaisa::totp_login(const Account& acct, const std::string& totp) const {
  std::string code = _client_code(acct);
  std::string pin = acct.creds.get("pin");
  if (code.empty() || pin.empty()) throw BrokerError("5paisa: add your client code and PIN first");
  Json head = {{"Key", _key(acct)}};
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/TOTPLogin"), {{"Content-Type", "application/json"}},
              envelope(std::move(head), Json{{"Email_ID", code}, {"TOTP", totp}, {"PIN", pin}}));
}

std::string FivePaisa::parse_totp_login(const Response& resp) const {
  std::string rt = kit::counted_text(_body(&resp), "RequestToken");
  // A 200 alone proves nothing, since a reply without a token is a refusal as well. The text from
  // _err ends up in login's catch block, which looks for "otp" in it.
  if (resp.status != 200 || rt.empty()) throw BrokerError("5paisa login failed: " + _err(&resp));
  return rt;
}

// The second login step. The user ID is trimmed, while the encryption key goes out exactly as
// saved.
Request FivePaisa::access_token_request(const Account& acct, const std::string& request_token) const {
  std::string enc = acct.creds.get("encryption_key");
  std::string uid = trim(acct.creds.get("user_id"));
  if (enc.empty() || uid.empty()) throw BrokerError("5paisa: add your API app's encryption key and user ID first");
  Json head = {{"Key", _key(acct)}};
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/GetAccessToken"),
              {{"Content-Type", "application/json"}},
              envelope(std::move(head), Json{{"RequestToken", request_token}, {"EncryKey", enc}, {"UserId", uid}}));
}

namespace {
// The client code a login or token names: the reply's, else the token's
// "unique_name" claim.
std::string named_client(const Json& b, const std::string& token) {
  // The reply's own field comes first; the token's claims are decoded when that field gives
  // nothing.
  std::string code = kit::counted_text(b, "ClientCode");
  if (code.empty()) code = kit::counted_text(_jwt_claims(token), "unique_name");
  return code;
}
}  // namespace

TextMap FivePaisa::parse_access_token(const Account& acct, const Response& resp) const {
  const Json& b = _body(&resp);
  std::string token = kit::counted_text(b, "AccessToken");
  if (resp.status != 200 || token.empty()) throw BrokerError("5paisa login failed: " + _err(&resp));
  std::string got = to_upper(named_client(b, token));
  std::string want = to_upper(_client_code(acct));
  // Stops a login made with another client's details before its token is returned. Both sides are
  // upper case, so "ab123" on the account matches "AB123" in the reply. The check is skipped when
  // either side is unknown, since there is nothing to compare.
  if (!got.empty() && !want.empty() && got != want)
    throw BrokerError("5paisa login failed: you logged in as client code " + got + ", not " + want);
  // The code the broker named is stored in preference to the account's, and _order_code later
  // picks it up from the credentials.
  TextMap session{{"access_token", token}, {"client_code", got.empty() ? want : got}};
  // The refresh token and the name are optional: they are stored when present, and their absence
  // does not fail the login.
  if (std::string refresh = kit::counted_text(b, "RefreshToken"); !refresh.empty())
    session.set("refresh_token", refresh);
  if (std::string client = kit::counted_text(b, "ClientName"); !client.empty()) session.set("client_name", client);
  return session;
}

// Sends nothing: the profile is put together from what login saved. The client code comes from the
// credentials, then the token's claim, then the account's field.
awaitable<TextMap> FivePaisa::fetch_profile(Account acct, Send) const {
  std::string token = acct.creds.get("access_token");
  std::string code = acct.creds.get("client_code");
  if (code.empty()) code = kit::counted_text(_jwt_claims(token), "unique_name");
  if (code.empty()) code = acct.client_code;
  // Without a token or a code the answer is an empty map, not an exception.
  if (token.empty() || code.empty()) co_return TextMap{};
  co_return TextMap{{"client_code", to_upper(code)}, {"name", acct.creds.get("client_name")}};
}

TextMap FivePaisa::parse_profile(const Response& resp) const {
  const Json& b = _body(&resp);
  // The fallback token is the reply's own "AccessToken", so this reads a reply of the same shape
  // as parse_access_token does.
  std::string code = named_client(b, kit::counted_text(b, "AccessToken"));
  if (resp.status != 200 || code.empty()) throw BrokerError("5paisa profile: " + _err(&resp));
  return TextMap{{"client_code", to_upper(code)}, {"name", text_at(b, "ClientName")}};
}

// ---------------------------------------------------------------- orders

std::string FivePaisa::_scrip(const MasterRow& sym) {
  // The broker's token wins over the exchange's, and the latter is used when the former is empty.
  // The error names the broker symbol, or the instrument key when there is none.
  const std::string& code = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
  if (!code.empty()) return code;
  throw BrokerError("5paisa: no ScripCode for " + (!sym.broker_symbol.empty() ? sym.broker_symbol : sym.inst_key));
}

// Throwing here stops modify and cancel before a request is built, as 5paisa is sent the
// exchange's id and not the broker's.
std::string FivePaisa::_exch_id(const std::string& broker_order_id) const {
  auto it = _exch_ids.find(broker_order_id);
  if (it != _exch_ids.end() && !it->second.empty()) return it->second;
  throw BrokerError("5paisa: this order has no exchange order id yet (read the order book first)");
}

void FivePaisa::remember(const std::string& broker_order_id, const std::string& exch_order_id) const {
  // "0" is treated as no id yet. If a place reply gives "0", nothing is stored and the order book
  // can supply the real id later; a later "0" cannot overwrite an id already known.
  if (broker_order_id.empty() || exch_order_id.empty() || exch_order_id == "0") return;
  _exch_ids[broker_order_id] = exch_order_id;
}

namespace {
// The ScripCode as the depth and order calls take it, a whole number.
std::int64_t scrip_number(const std::string& code) {
  // Counts the characters stoll consumed, which tells a whole number from one with a tail: "12345"
  // uses 5 of 5, while "12AB" yields 12 but uses 2 of 4 and is refused.
  std::size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(code, &used);
  } catch (const std::exception&) {
    // stoll throws both for text without digits and for a number out of range; both are turned
    // into the same refusal below.
    used = 0;
  }
  if (used == 0 || used != code.size())
    throw std::invalid_argument("5paisa: the ScripCode \"" + cut_utf8(code, 40) + "\" is not a number");
  return n;
}

// The ScripCode of an order: a code that is no number is refused before
// anything is sent.
std::int64_t order_scrip(const MasterRow& sym) {
  // _scrip throws BrokerError for a missing code and scrip_number throws invalid_argument for a
  // bad one. Converting the second means order code has one kind of error to handle.
  try {
    return scrip_number(FivePaisa::_scrip(sym));
  } catch (const std::invalid_argument& e) {
    throw BrokerError(e.what());
  }
}
}  // namespace

namespace {
const ExchPair& exch_pair(const std::string& exch) {
  return kit::exchange_entry(EXCH, exch, "5paisa");
}
}  // namespace

Request FivePaisa::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  // Looked up first, so an order for an exchange outside EXCH does not get as far as building a
  // body.
  const ExchPair& pair = exch_pair(order.inst.exch());
  Json head = _head(acct);
  Json b = Json::object();
  b["ClientCode"] = _order_code(acct);
  b["OrderType"] = order.side == Side::buy ? "B" : "S";
  b["Exchange"] = pair.first;
  b["ExchangeType"] = pair.second;
  // Sent as a JSON number, so the Decimal becomes a double at this last step.
  b["Price"] = order.price.to_double();
  b["ScripCode"] = order_scrip(sym);
  b["Qty"] = order.qty;
  b["AHPlaced"] = "N";
  // MIS is the one product sent as intraday; any other product goes out as false.
  b["IsIntraday"] = order.product == "MIS";
  // The order book returns this field, and BOOK reads it back as the order's tag.
  b["RemoteOrderID"] = make_tag(order.tag);
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/V1/PlaceOrderRequest"), _session_headers(acct),
              envelope(std::move(head), std::move(b)));
}

// Sorts the reply into rejected, accepted with an id, and accepted without one. The last is an ok
// ack with an empty id, which fetch_place picks out.
OrderAck FivePaisa::parse_place(const Response& resp) const {
  const Json& j = body(resp);
  const Json& head = reader::object_at(j, "head");
  const Json& b = reader::object_at(j, "body");
  std::string described = kit::counted_text(head, "statusDescription");
  if (described.empty()) described = kit::counted_text(head, "StatusDescription");
  // Three signs must agree: the HTTP status, the head's description and the body's "Status". A 200
  // with "Success" in the head but a body Status of "1" is still a rejection.
  const bool accepted = (resp.status == 200 || resp.status == 201) && to_lower(described) == "success" &&
                        reader::text_or_empty(member(b, "Status")) == "0";
  if (!accepted) return kit::ack_rejected(_err(&resp));
  std::string id = kit::counted_text(b, "BrokerOrderID");
  if (id.empty()) id = kit::counted_text(b, "BrokerOrderId");
  // Done before the id is judged, so an exchange id already in the reply lets the order be changed
  // without reading the book first.
  remember(id, kit::counted_text(b, "ExchOrderID"));
  // A broker id of "0" counts as no id.
  if (!id.empty() && id != "0") return kit::ack_ok(id);
  std::string message = trim(kit::counted_text(b, "Message"));
  // With no id, the message decides: text other than "success" is read as the reason for a
  // refusal, while an empty message or "Success" leaves the order accepted without an id.
  if (!message.empty() && to_lower(message) != "success") return kit::ack_rejected(message);
  return OrderAck{true, std::nullopt, message, false};
}

awaitable<OrderAck> FivePaisa::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  // The arguments are moved into the base call and must not be read below this line.
  OrderAck ack = co_await BrokerDriver::fetch_place(std::move(acct), std::move(order), std::move(sym), std::move(send));
  // The engine finds an order in the book by its id (by tag only while it
  // is still being sent), so an order without one would never be tracked:
  // it is looked for as a lost one instead.
  if (ack.ok && !ack.broker_order_id) co_return kit::ack_accepted(std::nullopt, label, kit::NoId::lost);
  co_return ack;
}

// The order and its master row are not used: the exchange order id tells 5paisa which order is
// meant, and the new quantity and price are the only values sent to change. An unknown id throws
// from _exch_id.
Request FivePaisa::modify(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&,
                          std::int64_t qty, const Decimal& price) const {
  Json head = _head(acct);
  Json b = Json::object();
  b["ClientCode"] = _order_code(acct);
  b["Price"] = price.to_double();
  b["Qty"] = qty;
  b["ExchOrderID"] = _exch_id(broker_order_id);
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/V1/ModifyOrderRequest"), _session_headers(acct),
              envelope(std::move(head), std::move(b)));
}

// Depends on the same id map as modify, so an order placed without an exchange id can be cancelled
// once an order book with its id has been parsed.
Request FivePaisa::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                          const MasterRow&) const {
  Json head = _head(acct);
  Json b = Json::object();
  b["ClientCode"] = _order_code(acct);
  b["ExchOrderID"] = _exch_id(broker_order_id);
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/V1/CancelOrderRequest"), _session_headers(acct),
              envelope(std::move(head), std::move(b)));
}

// ---------------------------------------------------------------- quotes


std::optional<Request> FivePaisa::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  // One request covers one instrument: only the first row is asked for, and no rows means no
  // request.
  if (rows.empty()) return std::nullopt;
  const MasterRow& row = rows.front();
  // The exchange is the part of the key before the first bar, so "NSE|..." gives NSE. Without a
  // bar the whole key is taken.
  const ExchPair& pair = exch_pair(row.inst_key.substr(0, row.inst_key.find('|')));
  Headers headers = _session_headers(acct);
  Json head = _head(acct);
  Json b = Json::object();
  b["ClientCode"] = _order_code(acct);
  b["Exchange"] = pair.first;
  b["ExchangeType"] = pair.second;
  // A code that is no number leaves here as invalid_argument, because this call does not go
  // through order_scrip.
  b["ScripCode"] = scrip_number(_scrip(row));
  b["ScripData"] = "";
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/V2/MarketDepth"), std::move(headers),
              envelope(std::move(head), std::move(b)));
}

// rows must be the list given to quote, as the reply is matched against its first row and the
// result is filed under that row's key.
std::map<std::string, Quote> FivePaisa::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  const Json& b = _body(&resp);
  const Json* depth = member(b, "MarketDepthData");
  if (rows.empty() || !depth || !depth->is_array() || depth->empty()) return {};
  const MasterRow& row = rows.front();
  const Json* code = member(b, "ScripCode");
  // A reply that names another scrip is dropped, so its prices cannot land on this instrument. A
  // reply that names none is accepted.
  if (!reader::blank(code) && reader::text(*code) != _scrip(row)) return {};
  std::optional<Decimal> bid, ask;
  for (const Json& entry : *depth) {
    const Json* flag = member(entry, "BbBuySellFlag");
    if (!flag || !flag->is_number()) continue;
    std::optional<Decimal> price = dec_at(entry, "Price");
    // A level priced 0 is skipped; otherwise it would win as the lowest ask.
    if (!price || price->is_zero()) continue;
    // Keeps the best price per side whatever order the levels come in: bids of 101.5 and 101.7
    // leave 101.7, asks of 102.1 and 101.9 leave 101.9.
    if (*flag == 66 && (!bid || *price > *bid)) bid = price;
    if (*flag == 83 && (!ask || *price < *ask)) ask = price;
  }
  // One side is enough for a quote, and the other then stays empty. With neither, the map is
  // empty.
  if (!bid && !ask) return {};
  Quote q;
  q.bid = bid;
  q.ask = ask;
  if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
  return {{row.inst_key, q}};
}

// ---------------------------------------------------------------- book, positions, funds

Request FivePaisa::order_book(const Account& acct) const {
  Headers headers = _session_headers(acct);
  Json head = _head(acct);
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/V3/OrderBook"), std::move(headers),
              envelope(std::move(head), Json{{"ClientCode", _order_code(acct)}}));
}

Request FivePaisa::positions(const Account& acct) const {
  Headers headers = _session_headers(acct);
  Json head = _head(acct);
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/V2/NetPositionNetWise"), std::move(headers),
              envelope(std::move(head), Json{{"ClientCode", _order_code(acct)}}));
}

// 5paisa answers a refused read with HTTP 200 and its verdict in the body's
// "Status" (9: an invalid session), so a read is trusted only with 0, or 1
// ("no orders found", an empty book); anything else must never pass for an
// empty book.
const Json& FivePaisa::served(const Response& resp, const std::string& what) const {
  const Json& b = _body(&resp);
  const Json* status = member(b, "Status");
  // A missing "Status" becomes an empty word and is refused below like an unknown one.
  const std::string word = status ? reader::text_or_empty(status) : "";
  if (status && (word == "0" || word == "1")) return b;
  const std::string message = _err(&resp);
  // An expired session is told by the status or by the wording, so a message such as "Invalid
  // Session" leads to the advice to log in again even when the status is not 9.
  if (word == "9" || to_lower(message).find("session") != std::string::npos)
    throw BrokerError(label + ": " + what + " refused (session expired): log in again");
  throw BrokerError(label + ": " + what + " could not be read (HTTP " + std::to_string(resp.status) +
                    "): " + cut_utf8(message, 200));
}

std::vector<OrderState> FivePaisa::parse_order_book(const Response& resp) const {
  const Json* rows = member(served(resp, "order book"), "OrderBookDetail");
  // Reached after served has accepted the status, so a missing list is an empty book and not a
  // failed read.
  if (!rows) return {};
  // Reading the book has a side effect: each exchange order id found is stored for modify and
  // cancel. An id of "0" is ignored by remember.
  auto keep_exch_id = [this](const std::string& id, const Json& r) {
    remember(id, trim(kit::counted_text(r, "ExchOrderID")));
  };
  const kit::MoreOrder more = [&](OrderState& s, const Json& r) {
    keep_exch_id(s.broker_order_id, r);
    more_of_order(s, r);
  };
  return kit::read_some_rows<OrderState>(*rows, [&](const Json& r) {
    try {
      return kit::book_row(BOOK, r, more);
    } catch (const kit::Unreadable&) {
      // An order whose row fails the read can still be cancelled.
      const Json* id = reader::first_of(r, {"BrokerOrderId", "BrokerOrderID"}, reader::Present::counting);
      if (auto text = kit::id_text(id)) keep_exch_id(*text, r);
      // The id is kept first and the error then passed on, so read_some_rows still learns that the
      // row could not be read.
      throw;
    }
  });
}

std::vector<Position> FivePaisa::parse_positions(const Response& resp) const {
  const Json* rows = member(served(resp, "positions"), "NetPositionDetail");
  // A missing list means no positions, as served has already thrown for a refused read.
  return rows ? kit::positions(POSITION, *rows, more_of_position) : std::vector<Position>{};
}

Request FivePaisa::margin(const Account& acct) const {
  Headers headers = _session_headers(acct);
  std::string code = acct.creds.get("client_code");
  // Picks the code as _order_code does, but without its error for an empty one.
  code = to_upper(code.empty() ? _client_code(acct) : code);
  Json head = _head(acct);
  return post(at(kit::address(acct, label, {API_SETTING, API}), "/V4/Margin"), std::move(headers),
              envelope(std::move(head), Json{{"ClientCode", code}}));
}

static const kit::FundsFields& FUNDS_FIELDS =
    kit::declare_funds({.label = "5paisa", .available = {"NetAvailableMargin"}, .used = {"MarginUtilized"}});

Funds FivePaisa::parse_margin(const Response& resp) const {
  const Json& b = _body(&resp);
  // Stricter than served: HTTP 200 and a Status of "0" are both required, and "1" is an error here
  // because an empty list is no answer to a question about funds.
  if (resp.status != 200 || reader::text_or_empty(member(b, "Status")) != "0")
    throw BrokerError("5paisa funds: " + _err(&resp));
  const Json* list = member(b, "EquityMargin");
  // Takes the first entry of the list. A missing or empty list, or an entry that is no object,
  // gives an empty map, so kit::funds gets an object to read in every case.
  const Json& row = list && list->is_array() && !list->empty() && list->front().is_object() ? list->front()
                                                                                              : reader::empty_map();
  return kit::funds(FUNDS_FIELDS, row);
}

}  // namespace executor::brokers
