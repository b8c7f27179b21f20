/*
 * Builds the requests and reads the replies of the broker's HTTP API, from login through orders,
 * books, funds and quotes to the order stream and the symbol master. Login makes two round trips,
 * and the tokens it yields are what _headers puts on the later calls. Replies are judged by _ok
 * and refusals worded by _err: book, position, funds and profile reads throw on a refusal, order
 * acknowledgements carry it back, and a refused quote gives an empty map. Calls are linked through
 * _mod, which parse_order_book fills and modify reads, so an order can be modified only after the
 * book has been read.
 */
#include "executor/brokers/motilal/motilal.h"


#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "executor/core/platform.h"
#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace motilal {

// Written in lower case because stream_event lowers a member's name before looking it up. A
// message whose members are all listed here counts as an acknowledgement, so adding a name that
// order updates consist of would hide those updates.
const std::set<std::string, std::less<>> STREAM_ACK_KEYS = {"action", "message", "errorcode", "status", "msg",
                                                            "code",   "clientid", "error",   "type"};

// Exchange codes of our instruments to the broker's names. symbol_for refuses an instrument whose
// code is not a key here.
const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NSEFO"}, {"BFO", "BSEFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

// The reverse of EXCH, so "NSEFO" gives "NFO". It must stay below EXCH, as objects in one source
// file are initialised in the order they are defined, and it relies on the broker's names being
// distinct: emplace would drop a second code with the same name.
const std::map<std::string, std::string, std::less<>> EXCH_OF = [] {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [code, name] : EXCH) out.emplace(name, code);
  return out;
}();

void register_drivers(Registrar& r) { r.add<Motilal>("Motilal"); }

// Describes the host for the device headers of _base_headers. Empty system values get a fallback
// here, so the headers do not go out blank.
Device this_device() {
  const platform::SystemName u = platform::system_name();
  auto or_else = [](std::string v, const char* fallback) { return v.empty() ? std::string(fallback) : v; };
  // The C library text is split at its first space: "glibc 2.35" gives the runtime "glibc" and the
  // version "2.35". Text without a space gives "msvcrt" and "0".
  const auto space = u.libc.find(' ');
  return Device{or_else(u.sysname, "Unknown"), or_else(u.release, "0"), or_else(u.machine, "PC"),
                space == std::string::npos ? std::string("msvcrt") : u.libc.substr(0, space),
                space == std::string::npos ? std::string("0") : u.libc.substr(space + 1)};
}

}  // namespace motilal

using namespace motilal;
using reader::member;

namespace {

// Kept above MASTER_FIELDS, which reads it during static initialisation.
const std::string LABEL = "Motilal Oswal";

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Motilal Oswal", {API_SETTING, API}) + std::string(path);
}

// The body of the order book, positions, funds and price reads, as the
// broker's own client sends it: "clientcode" names the client only for a
// dealer's login, and an account here is always its own client's, so it stays
// empty.
Json read_body() { return Json{{"clientcode", ""}}; }

// A finite decimal; absent for missing, unreadable, NaN and infinite values.
std::optional<Decimal> finite_at(const Json& obj, std::string_view key) {
  auto d = kit::dec_at(obj, key);
  // NaN and infinity are dropped here because the callers add, divide and compare the result: one
  // such value would spoil the whole sum in parse_margin or average_and_exchange.
  return d && d->is_finite() ? d : std::nullopt;
}

// The value, with absent and zero read as 0.
Decimal or_zero(const std::optional<Decimal>& d) { return d.value_or(Decimal(0)); }

// A quantity that is no whole number refuses the whole read, in the
// sentence of the read: a quantity guessed would book fills wrongly.
template <typename Read>
auto refusing(const std::string& what, Read&& read) {
  // Only kit::Unreadable is reworded; other exceptions pass through as they are. The result comes
  // back by value, so a read may build it from its own locals.
  try {
    return read();
  } catch (const kit::Unreadable& e) {
    throw BrokerError(LABEL + ": " + what + " could not be read (its " + e.detail() + ")");
  }
}

// The rows of a book read that the broker says succeeded; a refusal is no
// empty book.
const Json& book_rows(const Response& resp, const std::string& what) {
  // Static because the function returns a reference: a local empty array would be gone by the time
  // the caller looped over it. Rows that are found are likewise not copied, so the reply has to
  // outlive their use.
  static const Json none = Json::array();
  if (!_ok(resp))
    throw BrokerError(LABEL + ": " + what + " could not be read (HTTP " + std::to_string(resp.status) + "): " +
                      _err(resp));
  const Json* rows = member(body(resp), "data");
  // A successful reply with no data, or with data that is no list, reads as an empty book; a
  // refusal has already thrown above.
  return rows && rows->is_array() ? *rows : none;
}

const std::string& exchange_name(std::string_view exch) { return kit::exchange_entry(EXCH, exch, LABEL); }

// The broker's order status words, in any case.
const kit::StatusWords STATUS = {{"TRADED", BrokerStatus::complete},   {"CANCEL", BrokerStatus::cancelled},
                                 {"REJECTED", BrokerStatus::rejected}, {"ERROR", BrokerStatus::rejected},
                                 {"CONFIRM", BrokerStatus::open},      {"PARTIAL", BrokerStatus::open},
                                 {"UNKNOWN", BrokerStatus::pending},   {"SENT", BrokerStatus::pending}};

// The filled quantity comes from qtytradedtoday. parse_order_book keeps that figure and modify
// sends it back under the same name, so changing this source also changes what a modification
// tells the broker. STATUS is held by address and must live as long as this table.
const kit::BookFields& BOOK = kit::declare({.label = "Motilal Oswal", .id = {"uniqueorderid"},
                                            .status = {"orderstatus"}, .side = {"buyorsell"}, .qty = {"orderqty"},
                                            .filled = {"qtytradedtoday"}, .avg_price = {"averageprice"},
                                            .price = {"price"}, .tag = {"tag", {}, kit::As::trimmed},
                                            .symbol = {"symbol"}, .token = {"symboltoken"}, .message = {"error"},
                                            .statuses = &STATUS, .skip_without_id = true});

// Average price and exchange are missing from this table on purpose: average_and_exchange works
// them out for each row.
const kit::PositionFields POSITIONS = {.label = "Motilal Oswal", .symbol = {"symbol"}, .product = {"productname"},
                                       .token = {"symboltoken"}, .pnl = {"bookedprofitloss"},
                                       .unrealised = {"marktomarket"}, .bought = {"buyquantity"},
                                       .sold = {"sellquantity"}};

}  // namespace

namespace motilal {

// Turns a refusal, or the lack of a reply, into text for the user. Code 100021 gets its own
// advice, with the broker's message and code kept at the end; other replies go to kit::error_text.
std::string _err(const std::optional<Response>& resp) {
  if (!resp) return "no reply";
  const Json& b = body(*resp);
  const std::string message = kit::counted_text(b, "message");
  const std::string code = kit::counted_text(b, "errorcode");
  if (code == "100021")
    return "Price too far from the market: Motilal Oswal only accepts an option limit price close to the current "
           "premium. Move the price nearer the market and send again. (Motilal: " +
           (message.empty() ? std::string("refused") : message) + ", " + code + ")";
  return kit::error_text(*resp, {"message"}, {"errorcode"}, reader::Present::counting);
}

// Success needs both HTTP status 200 and the member "status" reading SUCCESS, since a refusal can
// arrive with a 200. An absent reply is no success, so code that has seen true may dereference the
// optional.
bool _ok(const std::optional<Response>& resp) { return resp && kit::reply_is(*resp, 200, "status", "SUCCESS"); }

namespace {

// Empty when none of these layouts fits. Callers test for the empty string and go on to their next
// source.
std::string date_of(std::string_view text) {
  return kit::read_date(text, {"%d-%b-%Y", "%d%b%Y", "%Y-%m-%d", "%d/%m/%Y", "%d-%b-%Y %H:%M:%S"}).value_or("");
}

// A positive count of seconds after 1980-01-01 as a date; "" past year 9999.
std::string seconds_date(std::string_view digits) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Rejects a count too large for 64 bits as well as text that is not digits to its end.
  if (ec != std::errc() || p != digits.data() + digits.size()) return {};
  using namespace std::chrono;
  // The bound is checked before the cast and the calendar arithmetic, so a huge count cannot
  // overflow them. It comes to 2,940,810 days, which reaches a little past year 9999; the year
  // test below does the exact cut.
  constexpr std::uint64_t MAX_DAYS = 8035LL * 366;  // 1980 to 9999, with room to spare
  // Whole days only, the time of day is dropped: 1400000000 / 86400 is 16203 days, and 16203 days
  // after 1980-01-01 is 2024-05-12.
  const std::uint64_t days = n / 86400;
  if (days > MAX_DAYS) return {};
  const year_month_day d{sys_days{year{1980} / January / 1} + std::chrono::days{static_cast<long>(days)}};
  if (d.year() > year{9999}) return {};
  return kit::iso_date({static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                        static_cast<int>(static_cast<unsigned>(d.day()))});
}

// The expiry of the cell alone: its seconds, else its own date texts.
std::string cell_expiry(std::string_view v) {
  v = trim_view(v);
  if (v.empty()) return {};
  // A cell of digits alone is taken as seconds and is not tried as a date text. A cell of zeros is
  // excluded, as it would otherwise read as 1980-01-01; it falls through, matches no layout and
  // leaves the expiry to the scrip name.
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      v.find_first_not_of('0') != std::string_view::npos)
    return seconds_date(v);
  if (std::string d = date_of(v); !d.empty()) return d;
  // Covers a date followed by a time in a layout date_of does not list: "30-May-2024 10:15" is
  // tried again as "30-May-2024".
  if (auto space = v.find(' '); space != std::string_view::npos) return date_of(v.substr(0, space));
  return {};
}

// The first word of a scrip name that reads as a date.
std::string name_expiry(std::string_view scripname) {
  // Words are tried from left to right: in "NIFTY 30-May-2024 CE" the first gives no date and the
  // second gives the expiry. A double space merely yields an empty word. When the last word ends
  // at the end of the text, at becomes size + 1 and the loop stops, so substr is not asked for a
  // position out of range.
  std::size_t at = 0;
  while (at <= scripname.size()) {
    std::size_t end = scripname.find(' ', at);
    if (end == std::string_view::npos) end = scripname.size();
    if (std::string d = date_of(scripname.substr(at, end - at)); !d.empty()) return d;
    at = end + 1;
  }
  return {};
}

}  // namespace

// The cell wins over the name. Master parsing keeps the same order in two steps, with cell_expiry
// as the cell reader and expiry_from_name as the fallback.
std::string _expiry(std::string_view v, std::string_view scripname) {
  std::string d = cell_expiry(v);
  return d.empty() ? name_expiry(scripname) : d;
}

}  // namespace motilal

Motilal::Motilal() : device(this_device()) {
  const std::string portal(PORTAL);
  name = "motilal";
  label = LABEL;
  login_kind = "totp";
  orders_supported = true;
  token_from_exchange = "{token}";
  cred_fields = {
      {"api_key", "API key", false, true, "From your own Motilal Oswal Open API app"},
      {"api_secret", "API secret", true, true,
       "Shown with the API key in your Motilal Oswal API app. Motilal Oswal's login (v7) needs it."},
      {"password", "Login password", true, true,
       "Your Motilal Oswal login password (it is hashed with the API key before it is sent)"},
      {"dob", "Date of birth (2FA)", true, true, "As DD/MM/YYYY, the second factor Motilal Oswal asks for"},
      {"totp_secret", "TOTP secret", true, false,
       "The key shown when you enable TOTP (the text under the QR code). Leave empty to type the 6-digit code at "
       "each login."}};
  login_inputs = {{"totp", "6-digit TOTP code", false, false, "Only needed when no TOTP secret is saved"}};
  // The fields a login cannot do without, matching what complete_login and _base_headers insist
  // on. The TOTP secret is left out because the code may be typed at each login instead.
  login_methods = totp_methods({"api_key", "api_secret", "password", "dob"}, LABEL);
  rules.tag_max = 10;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.static_ip_note = "Register this machine's static public IP in your Motilal Oswal API app.";
  setup_steps = {
      "Log in to Motilal Oswal's Open API portal (" + portal + ") and create your own API app.",
      "Copy the API key and the API secret into the fields above.",
      "If the app asks for a redirect or callback URL, paste the callback address shown on this screen.",
      "Register this machine's static public IP in the app, as Motilal Oswal requires for API access.",
      "Turn on TOTP for your login and paste the TOTP secret (the text under the QR code), or type the 6-digit code "
      "each time you log in."};
  has_stream = true;
}

// ---------------------------------------------------------------- headers and login

std::string Motilal::_code(const Account& acct) {
  // The account's own client code comes before the one saved with the credentials. The result may
  // be empty: complete_login then refuses and stream_spec gives no stream.
  return to_upper(trim(acct.client_code.empty() ? acct.creds.get("client_code") : acct.client_code));
}

// Headers that need no session, used as they are for the first login call and extended by _headers
// afterwards. The access token entry is included but empty, so that _headers has an entry to fill.
// Throws when no API key is saved.
Headers Motilal::_base_headers(const Account& acct) const {
  const std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError(LABEL + ": add your API key first");
  return {{"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"User-Agent", "MOSL/V.1.1.0"},
          {"ApiKey", key},
          {"ClientLocalIp", acct.source_ip},
          {"ClientPublicIp", acct.source_ip},
          {"MacAddress", acct.mac},
          {"SourceId", "WEB"},
          {"vendorinfo", _code(acct)},
          {"osname", device.os_name.empty() ? "Unknown" : device.os_name},
          {"osversion", device.os_release.empty() ? "0" : device.os_release},
          {"devicemodel", device.machine.empty() ? "PC" : device.machine},
          {"manufacturer", "PC"},
          {"browsername", device.runtime},
          {"browserversion", device.runtime_version},
          {"productname", "ZidevOdoredod"},
          {"productversion", "1.0"},
          {"apisecretkey", trim(acct.creds.get("api_secret"))},
          {"accesstoken", ""}};
}

Headers Motilal::_headers(const Account& acct) const {
  std::string token = kit::session_token(acct, LABEL);
  Headers h = _base_headers(acct);
  // The value is replaced in place, as appending would send the header twice. It may stay empty:
  // login accepts a session for which the broker gave no second token.
  for (auto& [name, value] : h)
    if (name == "accesstoken") value = acct.creds.get("mo_accesstoken");
  h.emplace_back("Authorization", std::move(token));
  return h;
}

// Checks the saved fields first, so that a missing one is named to the user before anything is
// sent. A typed TOTP code takes precedence over one generated from the saved secret.
std::optional<Request> Motilal::complete_login(const Account& acct, const Json& params) const {
  const std::string code = _code(acct);
  const std::string key = trim(acct.creds.get("api_key"));
  const std::string password = acct.creds.get("password");
  const std::string dob = trim(acct.creds.get("dob"));
  if (code.empty() || password.empty() || dob.empty())
    throw BrokerError(LABEL + ": add your client code, password and date of birth first");
  if (trim(acct.creds.get("api_secret")).empty())
    throw BrokerError(LABEL +
                      ": add your API secret first (Motilal Oswal's new login needs it; it is shown with the API key "
                      "in your API app)");
  std::string totp = trim(reader::text_or_empty(member(params, "totp")));
  if (totp.empty()) {
    std::string secret = acct.creds.get("totp_secret");
    // Secrets are often shown in groups and in lower case: "abcd efgh" becomes "ABCDEFGH" before
    // the code is generated.
    std::erase(secret, ' ');
    secret = to_upper(secret);
    if (secret.empty()) throw BrokerError(LABEL + ": add your TOTP secret, or type today's TOTP");
    // The generator's own complaint names nothing the user can act on.
    std::optional<std::string> now = totp_code(std::move(secret), std::time(nullptr));
    if (!now) throw BrokerError(LABEL + ": the TOTP secret is not valid, copy it again");
    totp = std::move(*now);
  }
  // The password goes in exactly as saved, because trimming a blank that belongs to it would
  // change the hash. The key is the trimmed one, the same text _base_headers sends as ApiKey.
  const std::string hashed = kit::sha256_hex(password + key);
  return kit::Req("POST", api(acct, LOGIN_PATH))
      .headers(_base_headers(acct))
      .json(Json{{"userid", code}, {"password", hashed}, {"2FA", to_upper(dob)}, {"totp", totp}})
      .build();
}

// A success without a token is a failed login too, since the later calls would have nothing to
// authorise them. The reply is dereferenced only when _ok has held, which rules out an absent one.
TextMap Motilal::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  const bool ok = _ok(resp);
  const std::string token = ok ? kit::counted_text(body(*resp), "AuthToken") : "";
  if (token.empty()) throw BrokerError(LABEL + " login failed: " + (ok ? std::string("no auth token") : _err(resp)));
  return TextMap{{"access_token", token}};
}

awaitable<TextMap> Motilal::login(Account acct, Json params, Send send) const {
  // The dereference holds because complete_login either throws or returns a request.
  Request first = *complete_login(acct, params);
  Response reply = co_await send(std::move(first));
  TextMap session = parse_login(acct, reply, params);
  // The second call must already carry the new token, but the session is not yet saved on the
  // account. A copy of the account takes it, so _headers can be used unchanged.
  Account with_session = acct;
  for (const auto& [k, v] : session) with_session.creds.set(k, v);
  Response second =
      co_await send(kit::Req("POST", api(acct, ACCESS_TOKEN_PATH)).headers(_headers(with_session)).build());
  // Empty both for a refusal and for a success that names no token; the code below treats the two
  // alike, apart from the one error code that means a wrong secret.
  const std::string token = _ok(second) ? kit::counted_text(body(second), "accesstoken") : "";
  if (!token.empty()) {
    session.set("mo_accesstoken", token);
    co_return session;
  }
  // Only a wrong API secret stops the login; the session works without the
  // second token.
  if (to_upper(kit::counted_text(body(second), "errorcode")) == "MO2006")
    throw BrokerError(LABEL + " login failed: the API secret is not right, copy it again from your API app (" +
                      _err(second) + ")");
  co_return session;
}

// The broker's own client posts {"clientcode":""} here as on the other reads.
// The broker's page spells this member both "clientcode" and "Clientcode" and
// asks the code only of a dealer's login, so a client's own login is answered
// either way; the profile keeps the own code it has always sent.
std::optional<Request> Motilal::profile(const Account& acct) const {
  return kit::Req("POST", api(acct, PROFILE_PATH))
      .headers(_headers(acct))
      .json(Json{{"Clientcode", _code(acct)}})
      .build();
}

TextMap Motilal::parse_profile(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError(LABEL + " profile check failed: " + _err(resp));
  const Json* data = member(body(resp), "data");
  // Data of another shape fails the check, while data that does not count is read as an empty map
  // and gives an empty code and name.
  if (reader::counts(data) && !data->is_object())
    throw BrokerError(LABEL + " profile check failed: no account details in the reply");
  const Json& d = reader::counts(data) ? *data : reader::empty_map();
  // The client code is accepted under either spelling, the lower-case one first.
  std::string code = kit::counted_text(d, "clientcode");
  if (code.empty()) code = kit::counted_text(d, "clientCode");
  TextMap out{{"client_code", code}, {"name", kit::counted_text(d, "name")}};
  if (std::string email = kit::counted_text(d, "email"); !email.empty()) out.set("email", email);
  return out;
}

// ---------------------------------------------------------------- funds

Request Motilal::margin(const Account& acct) const {
  return kit::Req("POST", api(acct, MARGIN_PATH)).headers(_headers(acct)).json(read_body()).build();
}

// Motilal sends its funds as rows by serial number: 100 what is available,
// 300 what is used, 200 the whole, 504 and 421 what is held and owed.
static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds(
    {.label = "Motilal Oswal", .available = {"100"}, .used = {"300"}, .total = {"200"}, .parts_make_total = false});

Funds Motilal::parse_margin(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError(LABEL + " funds check failed: " + _err(resp));
  const Json& rows = reader::member_or_null(body(resp), "data");
  // Turns the list of rows into amounts keyed by serial number, so that FUNDS_FIELDS and the
  // lookups below can ask for "100" or "504" by name.
  const Json named = kit::named_amounts(rows, "srno", "amount");
  Funds f = kit::funds(FUNDS_FIELDS, named);
  // Without the row of what is available, the first row says it.
  if (!f.available && rows.is_array()) {
    // Items that are not objects are passed over. An amount that is missing or not finite still
    // leaves the available figure absent.
    const auto first = std::find_if(rows.begin(), rows.end(), [](const Json& r) { return r.is_object(); });
    if (first != rows.end()) f.available = finite_at(*first, "amount");
  }
  const Decimal balance = or_zero(kit::decimal_of(named, {"504"})) - or_zero(kit::decimal_of(named, {"421"}));
  // A shortfall (more owed than held) lowers what is available and counts
  // as used.
  if (f.available && balance < Decimal(0)) {
    // With 1000 held, 1500 owed, 5000 available and 200 used, the balance is -500: available
    // becomes 4500 and used 700. Subtracting the negative balance is what raises the used figure.
    // A surplus changes nothing, and the total stays as the broker sent it.
    f.available = *f.available + balance;
    f.used = or_zero(f.used) - balance;
  }
  return f;
}

// ---------------------------------------------------------------- orders

std::int64_t Motilal::_token(const MasterRow& sym) {
  // The broker's token is preferred and the exchange's is used only when that one is empty. The
  // order and quote bodies carry the token as a number, so text that is no plain number is refused
  // here.
  const std::string& token = sym.broker_token.empty() ? sym.exch_token : sym.broker_token;
  std::int64_t n = 0;
  // Digits are checked first because from_chars would accept a leading minus sign. A token too
  // long for 64 bits passes this test, then fails the conversion and reaches the throw below.
  const bool digits = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (ec == std::errc() && p == token.data() + token.size()) return n;
  }
  throw BrokerError(LABEL + ": no symbol token for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol));
}

// Converts units to the lots the broker counts in: 150 units at a lot size of 75 give 2, while 160
// leave 10 over and are refused rather than rounded. Equities use a lot of 1, so their quantity
// passes unchanged.
std::int64_t Motilal::_lots(const Order& order, const MasterRow& sym, std::int64_t qty) {
  std::int64_t lot = 1;
  // A lot size of 0 in the master row means it is not known there, and the instrument's own is
  // used.
  if (order.inst.type() != "EQ") lot = sym.lot_size != 0 ? sym.lot_size : order.inst.lot_size();
  // The test for a lot of zero or less must come first, since the remainder by zero is undefined.
  if (lot <= 0 || qty % lot != 0)
    throw BrokerError(LABEL + ": " + std::to_string(qty) + " is not a whole number of lots of " +
                      std::to_string(std::max<std::int64_t>(lot, 0)) + " for " + order.inst.label());
  return qty / lot;
}

// An unlisted exchange, a missing token or a broken lot throws while the body is being built, so
// no partly filled order is returned for sending.
Request Motilal::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  // The product for a position that is carried over; product() chooses between this and
  // "VALUEPLUS" for the order.
  const std::string carry = order.inst.type() == "EQ" ? "DELIVERY" : "NORMAL";
  Json b = Json::object();
  b["exchange"] = exchange_name(order.inst.exch());
  b["symboltoken"] = _token(sym);
  b["buyorsell"] = order.side == Side::buy ? "BUY" : "SELL";
  b["ordertype"] = "LIMIT";
  b["producttype"] = product(order, "VALUEPLUS", carry);
  b["orderduration"] = order.validity;
  b["price"] = kit::json_number(order.price);
  b["triggerprice"] = 0.0;
  // Lots, not units: sending order.qty itself would multiply a derivative order by its lot size.
  b["quantityinlot"] = _lots(order, sym, order.qty);
  b["disclosedquantity"] = 0;
  b["amoorder"] = "N";
  b["tag"] = make_tag(order.tag);
  b["participantcode"] = "";
  return kit::Req("POST", api(acct, PLACE_PATH)).headers(_headers(acct)).json(std::move(b)).build();
}

namespace {
std::optional<std::string> order_id_of(const Response& resp) {
  std::string id = kit::counted_text(body(resp), "uniqueorderid");
  return id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
}
}  // namespace

OrderAck Motilal::parse_place(const Response& resp) const {
  // A refusal still passes on the order id when the reply has one, so the caller can match it to
  // the book.
  if (!_ok(resp)) return OrderAck{false, order_id_of(resp), _err(resp), false};
  std::optional<std::string> id = order_id_of(resp);
  // The broker said SUCCESS, so an order may exist although its id is unknown. It is therefore not
  // reported as a rejection, which would invite a second send.
  if (!id) return kit::ack_accepted(std::nullopt, label, kit::NoId::lost);
  return kit::ack_ok(std::move(*id), kit::counted_text(body(resp), "message"));
}

OrderAck Motilal::parse_modify(const Response& resp) const {
  if (!_ok(resp)) return kit::ack_rejected(_err(resp));
  // The id is optional here, as the caller named the order in its request and already knows it.
  return OrderAck{true, order_id_of(resp), kit::counted_text(body(resp), "message"), false};
}

OrderAck Motilal::parse_cancel(const Response& resp) const { return parse_modify(resp); }

// Takes the new quantity and price as arguments; from the order itself come the validity and what
// _lots needs. The quantity is converted to lots as in place.
Request Motilal::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                        const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  // The broker wants the order's last modified time and its quantity traded, which are known only
  // from the book. They are as old as the last book read, so a fill since then is not reflected in
  // what is sent.
  auto seen = _mod.find(broker_order_id);
  if (seen == _mod.end()) throw BrokerError(LABEL + ": read the order book before modifying this order");
  Json b = Json::object();
  b["uniqueorderid"] = broker_order_id;
  b["newordertype"] = "LIMIT";
  b["neworderduration"] = order.validity;
  b["newprice"] = kit::json_number(price);
  b["newtriggerprice"] = 0.0;
  b["newquantityinlot"] = _lots(order, sym, qty);
  b["newdisclosedquantity"] = 0;
  b["newgoodtilldate"] = "";
  // The broker's newest client leaves these two out while the older ones
  // need them: both are sent.
  b["lastmodifiedtime"] = seen->second.first;
  b["qtytradedtoday"] = seen->second.second;
  return kit::Req("POST", api(acct, MODIFY_PATH)).headers(_headers(acct)).json(std::move(b)).build();
}

Request Motilal::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                        const MasterRow&) const {
  return kit::Req("POST", api(acct, CANCEL_PATH))
      .headers(_headers(acct))
      .json(Json{{"uniqueorderid", broker_order_id}})
      .build();
}

// ---------------------------------------------------------------- book and positions

Request Motilal::order_book(const Account& acct) const {
  return kit::Req("POST", api(acct, ORDER_BOOK_PATH)).headers(_headers(acct)).json(read_body()).build();
}

std::vector<OrderState> Motilal::parse_order_book(const Response& resp) const {
  const std::string what = "order book";
  const Json& rows = book_rows(resp, what);
  // Every row is read before the cache is written, so a read that fails
  // part-way leaves the cache as the last whole read left it.
  std::vector<std::pair<std::string, std::pair<std::string, std::int64_t>>> seen;
  seen.reserve(rows.size());
  // Positions and orders share this wrapper: a quantity that cannot be read refuses the whole
  // book. The callback below collects the times beside the states and leaves the cache alone.
  std::vector<OrderState> out = refusing(what, [&] {
    return kit::book(BOOK, rows, [&](OrderState& s, const Json& r) {
      std::string time = kit::counted_text(r, "lastmodifiedtime");
      // An order that was not modified yet has an empty or "0" time, and the time it was entered
      // stands in for it.
      if (time.empty() || time == "0") time = kit::counted_text(r, "recordinserttime");
      seen.emplace_back(s.broker_order_id, std::pair{std::move(time), s.filled_qty});
    });
  });
  // Entries are added or overwritten, not cleared, so an order missing from this read keeps its
  // earlier entry. If an id occurs twice, the later row wins.
  for (auto& [id, entry] : seen) _mod[id] = std::move(entry);
  return out;
}

Request Motilal::positions(const Account& acct) const {
  return kit::Req("POST", api(acct, POSITIONS_PATH)).headers(_headers(acct)).json(read_body()).build();
}

namespace {
// The average of the side that holds the position: its day's and carried
// amounts over its quantity, to four places.
void average_and_exchange(Position& p, const Json& r) {
  static const Decimal STEP("0.0001");
  // The sign of the net quantity picks the side: a long position is averaged over its buys, a
  // short one over its sells.
  const bool bought = p.net_qty > 0;
  // A flat position gives 0 here, which skips the division below and leaves the average unset.
  const std::int64_t n = p.net_qty ? kit::quantity_at(r, bought ? "buyquantity" : "sellquantity", LABEL) : 0;
  if (n != 0) {
    const Decimal amount = or_zero(finite_at(r, bought ? "daybuyamount" : "daysellamount")) +
                           or_zero(finite_at(r, bought ? "cfbuyamount" : "cfsellamount"));
    // With 150 bought, 10000 for the day and 5001 carried, 15001 / 150 is 100.00666..., stored as
    // 100.0067.
    p.avg_price = (amount / Decimal(n)).quantize(STEP, Rounding::half_even);
  }
  // An exchange the table does not know gives an empty code rather than failing the whole read.
  auto exch = EXCH_OF.find(kit::counted_text(r, "exchange"));
  p.exch = exch == EXCH_OF.end() ? "" : exch->second;
}
}  // namespace

std::vector<Position> Motilal::parse_positions(const Response& resp) const {
  const std::string what = "positions";
  const Json& rows = book_rows(resp, what);
  // average_and_exchange runs inside the wrapper as well, so an Unreadable it raises is reported
  // in the same sentence.
  return refusing(what, [&] { return kit::positions(POSITIONS, rows, average_and_exchange); });
}

// ---------------------------------------------------------------- quotes

std::optional<Request> Motilal::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  // Asks for the first row only; parse_quote must be given the same rows, as it also reads the
  // first to know which instrument was priced.
  if (rows.empty()) return std::nullopt;
  const MasterRow& row = rows.front();
  // The client code leads, then the exchange and the scrip, as the broker's
  // own client builds the body.
  Json b = read_body();
  // The exchange is the part of the key before the first "|": a key starting "NFO|" is sent as
  // "NSEFO". A key without a bar is taken whole.
  b["exchange"] = exchange_name(row.inst_key.substr(0, row.inst_key.find('|')));
  b["scripcode"] = _token(row);
  return kit::Req("POST", api(acct, LTP_PATH)).headers(_headers(acct)).json(std::move(b)).build();
}

std::map<std::string, Quote> Motilal::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  std::map<std::string, Quote> out;
  // A failed price read gives no quote instead of an error.
  if (rows.empty() || !_ok(resp)) return out;
  // The broker's published sample sends the prices as a one-item list.
  const Json* data = member(body(resp), "data");
  if (!data) return out;
  const Json& d = data->is_array() ? reader::first_object(*data) : *data;
  if (!d.is_object() || d.empty()) return out;
  const MasterRow& row = rows.front();
  const Json* code = member(d, "scripcode");
  // A reply that names another scrip is dropped, so its price cannot be booked under this
  // instrument. A missing, null or empty code is let through, as it contradicts nothing.
  if (code && !code->is_null() && !(code->is_string() && code->get_ref<const std::string&>().empty()) &&
      reader::text(*code) != std::to_string(_token(row)))
    return out;
  auto rupees = [&](std::string_view key) -> std::optional<Decimal> {
    // Prices arrive in paise: 12345 becomes 123.45 rupees. Zero means there is no price on that
    // side and is left absent, so it cannot be mistaken for a real quote.
    auto paise = finite_at(d, key);
    if (!paise || paise->is_zero()) return std::nullopt;
    return *paise / Decimal(100);
  };
  Quote q;
  q.bid = rupees("bid");
  q.ask = rupees("ask");
  q.ltp = rupees("ltp");
  if (!q.bid && !q.ask && !q.ltp) return out;
  if (row.tick) q.tick = *row.tick;
  out[row.inst_key] = q;
  return out;
}

// ---------------------------------------------------------------- order stream

std::optional<StreamSpec> Motilal::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  const std::string key = trim(acct.creds.get("api_key"));
  const std::string code = _code(acct);
  // There is no stream until a login has supplied a token; all three values are needed for the
  // opening messages.
  if (token.empty() || key.empty() || code.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {STREAM_SETTING, STREAM});
  // The order matters: the first message identifies the client, and the two subscriptions depend
  // on it.
  spec.on_open = {dumps(Json{{"clientid", code}, {"authtoken", token}, {"apikey", key}}),
                  dumps(Json{{"clientid", code}, {"action", "OrderSubscribe"}}),
                  dumps(Json{{"clientid", code}, {"action", "TradeSubscribe"}})};
  spec.ping_text = dumps(Json{{"clientid", code}, {"action", "heartbeat"}});
  spec.ping_every = 10.0;
  // The opening message carries both of these in plain text, which is why they are named as
  // secrets here.
  spec.secrets = {token, key};
  return spec;
}

// Sorts a message into heartbeat, order, auth_failed or other. In doubt between an order and an
// acknowledgement it says order, so an unfamiliar update is not passed over.
std::string Motilal::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  const std::string lower = to_lower(text);
  if (lower.empty() || lower == "heartbeat" || lower == "ping" || lower == "pong") return "heartbeat";
  const Json msg = loads_or_discarded(text);
  if (msg.is_discarded()) return "other";
  if (!msg.is_object()) return "order";
  // One member outside the acknowledgement set is enough to make it an order message, and the
  // wording of its text is then not examined.
  for (auto it = msg.begin(); it != msg.end(); ++it)
    if (!STREAM_ACK_KEYS.contains(to_lower(it.key()))) return "order";
  // Both word groups must match: "Invalid token" is a failed login, while "Invalid action" is not
  // and ends as a heartbeat. The search runs over the whole lowered message, names included, which
  // is why it comes after order messages have been returned.
  if (kit::holds_any(lower, {"invalid", "expired", "unauthori", "not authori"}) &&
      kit::holds_any(lower, {"token", "session", "auth", "api key", "apikey"}))
    return "auth_failed";
  return "heartbeat";
}

// ---------------------------------------------------------------- symbol master

std::vector<std::string> Motilal::master_urls() const {
  std::vector<std::string> out;
  for (std::string_view segment : MASTER_NAMES) out.push_back(std::string(MASTER) + std::string(segment));
  return out;
}

namespace {

std::optional<Decimal> tick_of(std::string_view cell) {
  auto d = dec(cell);
  // A tick of zero is treated as not given, so that a quote does not offer it as a price step.
  return d && d->is_finite() && !d->is_zero() ? d : std::nullopt;
}

// A line whose expiry cell reads as no date still names its expiry in the
// scrip name.
bool expiry_from_name(const kit::MasterCells& c, kit::MasterDraft& d) {
  if (d.expiry.empty()) d.expiry = motilal::name_expiry(c.symbol);
  return true;
}

// The exchange pairs here must agree with EXCH: rows are filed under our codes, and quote and
// place turn those codes back into the broker's names. The expiry reader sees the cell alone, so
// the fallback to the scrip name hangs on the last entry.
const kit::MasterFields MASTER_FIELDS = {
    .label = LABEL, .exchange = "exchangename", .kind = "instrumentname", .option = "optiontype",
    .underlying = "scripshortname", .expiry = "expirydate", .strike = "strikeprice", .symbol = "scripname",
    .token = "scripcode", .lot = "marketlot", .tick = "ticksize", .freeze = "maxqtyperorder",
    .names = kit::Names::lower, .exchanges = {{"NSEFO", "NFO"}, {"BSEFO", "BFO"}}, .kinds = kit::derivative_kinds(),
    .expiry_of = motilal::cell_expiry, .tick_of = tick_of, .lot_of = kit::checked_whole_cell,
    .freeze_of = kit::checked_whole_cell, .upper_underlying = true, .needs_token = true, .more = expiry_from_name};

}  // namespace

std::vector<MasterRow> Motilal::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER_FIELDS, content);
}

MasterRow Motilal::symbol_for(const Instrument& inst, const Master& master) const {
  // Checked before the lookup, so the user is told that the exchange is not supported instead of
  // getting whatever a failed symbol search says.
  if (!EXCH.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange(LABEL, inst.exch()));
  return BrokerDriver::symbol_for(inst, master);
}

}  // namespace executor::brokers
