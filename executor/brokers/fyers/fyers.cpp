#include "executor/brokers/fyers/fyers.h"

#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/csv_views.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/memo.h"
#include "executor/brokers/kit/nse.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace fyers {

const std::map<std::string, std::string, std::less<>> PREFIX = {
    {"NFO", "NSE"}, {"BFO", "BSE"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

const std::map<std::pair<std::int64_t, std::int64_t>, std::string> EXCH_SEG = {
    {{10, 11}, "NFO"}, {{12, 11}, "BFO"}, {{10, 10}, "NSE"}, {{12, 10}, "BSE"}};

const std::vector<std::pair<std::string, std::string>> MASTERS = {
    {std::string(SYMBOLS) + "/sym_details/NSE_FO.csv", "NFO"},
    {std::string(SYMBOLS) + "/sym_details/BSE_FO.csv", "BFO"}};

namespace {
// Fyers says its order statuses and sides in numbers.
const kit::StatusWords STATUS = {{"1", BrokerStatus::cancelled}, {"2", BrokerStatus::complete},
                                 {"4", BrokerStatus::pending},   {"5", BrokerStatus::rejected},
                                 {"6", BrokerStatus::open},      {"7", BrokerStatus::cancelled}};
const kit::SideWords SIDE = {{"1", Side::buy}, {"-1", Side::sell}};

// The tag and the exchange token are read by hand: both are cut out of
// longer texts.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Fyers", .id = {"id"}, .status = {"status"},
                                                   .side = {"side"}, .qty = {"qty"}, .filled = {"filledQty"},
                                                   .avg_price = {"tradedPrice"}, .price = {"limitPrice"},
                                                   .symbol = {"symbol"}, .message = {"message"}, .statuses = &STATUS,
                                                   .sides = &SIDE, .say = kit::Say::always});

const kit::PositionFields POSITION_FIELDS = {.label = "Fyers", .symbol = {"symbol"}, .net = {"netQty"},
                                             .avg_price = {"netAvg"}, .product = {"productType"}, .pnl = {"pl"}};
}  // namespace

bool _ok(const Response& resp) { return kit::reply_is(resp, 200, "s", "ok", kit::Case::exact); }

std::string _err(const Response& resp) {
  const Json& d = body(resp);
  const std::string msg = reader::text_at(d, "message");
  const Json* code = reader::member(d, "code");
  if (!msg.empty() && code && !code->is_null()) return msg + " (" + reader::text(*code) + ")";
  if (!msg.empty()) return msg;
  if (!resp.text.empty()) return cut_utf8(resp.text, 200);
  return "HTTP " + std::to_string(resp.status);
}

std::string _exch(const Json& row) {
  auto e = kit::whole_number(reader::member(row, "exchange"));
  auto s = kit::whole_number(reader::member(row, "segment"));
  if (!e || !s) return "";
  auto it = EXCH_SEG.find({*e, *s});
  return it == EXCH_SEG.end() ? "" : it->second;
}

std::optional<std::string> _exch_token(const Json* fytoken) {
  const std::string t = reader::text_or_empty(fytoken);
  if (t.size() <= 10) return std::nullopt;
  return t.substr(10);
}

std::string trading_symbol(const Instrument& inst) {
  const std::string& p = PREFIX.at(inst.exch());
  if (inst.type() == "EQ" || !inst.expiry()) return p + ":" + to_upper(inst.symbol()) + "-EQ";
  return p + ":" + kit::trading_symbol(inst);
}

void register_drivers(Registrar& r) { r.add<Fyers>("Fyers"); }

}  // namespace fyers

using namespace fyers;
using reader::member;
using reader::object_at;
using reader::text_at;
using kit::dec_at;

namespace {

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Fyers", {API_SETTING, API}) + std::string(path);
}

// Given: present and not none, "", 0 or false.
bool given(const Json& params, std::string_view key) { return reader::counts(member(params, key)); }

// The text of an id; none for missing, null, "", 0 or false.
std::optional<std::string> id_of(const Json& b) {
  const Json* v = member(b, "id");
  if (!reader::counts(v)) return std::nullopt;
  return reader::text(*v);
}

const Json& rows_of(const Json& b, std::string_view key, std::string_view what) {
  return kit::rows_at(b, key, "Fyers", what);
}

// Fyers writes "<n>:<tag>"; an order placed without a tag reads "Untagged".
std::string tag_of(const Json& row) {
  std::string t = text_at(row, "orderTag");
  if (auto colon = t.rfind(':'); colon != std::string::npos) {
    t.erase(0, colon + 1);
    if (t == "Untagged") t.clear();
  }
  return t;
}

const Json& read_book(const Response& resp, std::string_view what) {
  static const kit::ReadRule OK = [] {
    kit::ReadRule r;
    r.field = "s";
    r.word = "ok";
    r.only_200 = true;
    return r;
  }();
  return kit::read_success(resp, "Fyers", what, OK);
}

}  // namespace

Fyers::Fyers() {
  const std::string dash(DASHBOARD);
  name = "fyers";
  daily_reset = DailyReset{6, 0};
  label = "Fyers";
  login_kind = "redirect";
  cred_fields = {{"app_id", "App ID", false, true,
                  "From " + dash + ", your own API app (looks like XXXXXXXXXX-100)"},
                 {"secret_key", "Secret ID", true, true, "The secret of that same API app"}};
  login_methods = {LoginMethod{"browser", "Browser login each day",
                               "Log in on Fyers' page in a new tab each trading day (Fyers allows no automatic "
                               "renewal).",
                               {"app_id", "secret_key"}, {}, {}, true, false}};
  rules.static_ip_note = "Register this machine's static IP in your Fyers API app (" + dash + ").";
  setup_steps = {
      "Sign in at " + dash + " with your Fyers account and create a new app.",
      "Set the app's Redirect URL to the callback address shown on this screen, and give it order and portfolio "
      "permissions.",
      "Add this machine's static public IP to the app if Fyers asks for it (needed for placing orders).",
      "Copy the App ID (looks like XXXXXXXXXX-100) and the Secret ID into the fields here, then save and log in.",
      "Log in on Fyers' page each trading day: Fyers has turned off automatic renewal (SEBI rules)."};
  has_stream = true;
}

// ---------------------------------------------------------------- login and profile

std::string Fyers::_app_id(const Account& acct) const {
  std::string id = trim(acct.creds.get("app_id"));
  if (id.empty()) throw BrokerError("Fyers: add your own API app id first");
  return id;
}

Headers Fyers::_headers(const Account& acct) const {
  const std::string token = kit::session_token(acct, label);
  return {{"Authorization", _app_id(acct) + ":" + token}, {"Content-Type", "application/json"}};
}

std::optional<std::string> Fyers::login_url(const Account& acct, const std::string& redirect,
                                            const std::string& state) const {
  const std::string app = _app_id(acct);
  const std::string st = !state.empty() ? state : !acct.account_ref.empty() ? acct.account_ref : "executor";
  Json query = {{"client_id", app}, {"redirect_uri", redirect}, {"response_type", "code"}, {"state", st}};
  return api(acct, "/generate-authcode?") + kit::urlencode(query);
}

// The state is random, never the account's reference: the login flow
// matches the callback by it once, and a guessable state would let any page
// complete a login for the account.
NeedInput Fyers::_browser(const Account& acct, const Json& params, const std::string& why) const {
  const std::string state = b64u(random_bytes(12));
  const std::string url = *login_url(acct, text_at(params, "redirect_uri"), state);
  NeedInput need("Fyers: " + why + " Log in on Fyers' page.", {}, TextMap{{"url", url}});
  need.callback_state = state;
  return need;
}

awaitable<TextMap> Fyers::login(Account acct, Json params, Send send) const {
  if (given(params, "auth_code") || text_at(params, "s") == "error") {
    auto standard = BrokerDriver::login(std::move(acct), std::move(params), std::move(send));
    co_return co_await std::move(standard);
  }
  throw _browser(acct, params, "Fyers needs its own login each trading day (no automatic renewal).");
}

std::optional<Request> Fyers::complete_login(const Account& acct, const Json& params) const {
  const std::string s = given(params, "s") ? text_at(params, "s") : "ok";
  const std::string code = given(params, "code") ? text_at(params, "code") : "200";
  if (s != "ok" || code != "200") {
    const std::string msg = given(params, "message") ? text_at(params, "message") : "try again";
    throw BrokerError("Fyers login was not completed: " + msg);
  }
  if (!given(params, "auth_code")) throw BrokerError("Fyers: no auth_code in the redirect");
  const std::string app = _app_id(acct);
  const std::string secret = acct.creds.get("secret_key");
  if (secret.empty()) throw BrokerError("Fyers: add your API app's secret first");
  Json payload = {{"grant_type", "authorization_code"},
                  {"appIdHash", kit::sha256_hex(app + ":" + secret)},
                  {"code", text_at(params, "auth_code")}};
  return kit::Req("POST", api(acct, "/validate-authcode"))
      .header("Content-Type", "application/json")
      .json(payload)
      .build();
}

TextMap Fyers::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError("Fyers login failed: no reply");
  const Json& d = body(*resp);
  std::string token;
  if (resp->status == 200 && text_at(d, "s") != "error") token = text_at(d, "access_token");
  if (token.empty()) throw BrokerError("Fyers login failed: " + _err(*resp));
  return TextMap{{"access_token", token}};
}

std::optional<Request> Fyers::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/profile")).headers(_headers(acct)).build();
}

TextMap Fyers::parse_profile(const Response& resp) const {
  const Json* d = member(body(resp), "data");
  if (!_ok(resp) || !d || !d->is_object() || !given(*d, "fy_id")) throw BrokerError("Fyers profile: " + _err(resp));
  TextMap out{{"client_code", text_at(*d, "fy_id")}, {"name", given(*d, "name") ? text_at(*d, "name") : ""}};
  if (given(*d, "email_id")) out.set("email", text_at(*d, "email_id"));
  return out;
}

// ---------------------------------------------------------------- orders

Request Fyers::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json payload = {{"symbol", sym.broker_symbol},
                  {"qty", order.qty},
                  {"type", 1},
                  {"side", order.side == Side::buy ? 1 : -1},
                  {"productType", product(order, "INTRADAY", order.inst.type() == "EQ" ? "CNC" : "MARGIN")},
                  {"limitPrice", kit::json_number(order.price)},
                  {"stopPrice", 0.0},
                  {"validity", order.validity},
                  {"stopLoss", 0.0},
                  {"takeProfit", 0.0},
                  {"offlineOrder", false},
                  {"disclosedQty", 0},
                  {"orderTag", make_tag(order.tag)}};
  return kit::Req("POST", api(acct, "/orders/sync")).headers(_headers(acct)).json(std::move(payload)).build();
}

// Fyers documents body code 201 as a request it took without an answer: the
// order may exist, so only the book can tell. A place accepted without an id
// is the same.
OrderAck Fyers::parse_place(const Response& resp) const {
  const Json& b = body(resp);
  std::optional<std::string> id = id_of(b);
  const Json* code = member(b, "code");
  if (resp.status == 200 && code && code->is_number() && code->get<double>() == 201)
    return OrderAck{false, id, "Fyers: no acknowledgement for the order (" + _err(resp) + "); the book will tell",
                    true};
  if (_ok(resp)) return kit::ack_accepted(id, label, kit::NoId::lost);
  return OrderAck{false, id, _err(resp), false};
}

// Fyers' published modify reply carries no "id": an "ok" is the answer.
OrderAck Fyers::parse_modify(const Response& resp) const {
  if (_ok(resp)) return kit::ack_accepted(id_of(body(resp)), label, kit::NoId::ok);
  return OrderAck{false, id_of(body(resp)), _err(resp), false};
}

OrderAck Fyers::parse_cancel(const Response& resp) const { return parse_modify(resp); }

Request Fyers::modify(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&,
                      std::int64_t qty, const Decimal& price) const {
  Json payload = {{"id", broker_order_id}, {"type", 1}, {"qty", qty}, {"limitPrice", kit::json_number(price)}, {"stopPrice", 0.0}};
  return kit::Req("PATCH", api(acct, "/orders/sync")).headers(_headers(acct)).json(std::move(payload)).build();
}

Request Fyers::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  return kit::Req("DELETE", api(acct, "/orders/sync"))
      .headers(_headers(acct))
      .json(Json{{"id", broker_order_id}})
      .build();
}

// ---------------------------------------------------------------- book, positions, funds

Request Fyers::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/orders")).headers(_headers(acct)).build();
}

std::vector<OrderState> Fyers::parse_order_book(const Response& resp) const {
  const Json& rows = rows_of(read_book(resp, "order book"), "orderBook", "order book");
  return kit::book(BOOK_FIELDS, rows, [](OrderState& s, const Json& r) {
    s.tag = tag_of(r);
    s.exch_token = _exch_token(member(r, "fyToken"));
  });
}

Request Fyers::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/positions")).headers(_headers(acct)).build();
}

std::vector<Position> Fyers::parse_positions(const Response& resp) const {
  const Json& rows = rows_of(read_book(resp, "positions"), "netPositions", "positions");
  return kit::positions(POSITION_FIELDS, rows, [](Position& p, const Json& r) {
    p.exch_token = _exch_token(member(r, "fyToken"));
    p.exch = _exch(r);
  });
}

Request Fyers::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/funds")).headers(_headers(acct)).build();
}

// Fyers sends its funds as titled rows, read by title.
static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "Fyers", .available = {"available balance"},
                                                    .used = {"utilized amount"}, .total = {"total balance"}});

Funds Fyers::parse_margin(const Response& resp) const {
  return kit::funds(FUNDS_FIELDS, kit::named_amounts(reader::member_or_null(body(resp), "fund_limit"), "title", "equityAmount"));
}

// ---------------------------------------------------------------- quotes

std::optional<Request> Fyers::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  Headers h = _headers(acct);
  std::string symbols;
  for (std::size_t i = 0; i < rows.size(); ++i) symbols += (i ? "," : "") + rows[i].broker_symbol;
  return kit::Req("GET", kit::address(acct, label, {DATA_SETTING, DATA}) + "/depth")
      .headers(h)
      .param("symbol", symbols)
      .param("ohlcv_flag", "1")
      .build();
}

namespace {
// The first level's price; none when missing, unreadable or zero.
std::optional<Decimal> best(const Json& entry, std::string_view side) {
  const Json* levels = member(entry, side);
  if (!levels || !levels->is_array() || levels->empty()) return std::nullopt;
  auto p = dec_at((*levels)[0], "price");
  return p && !p->is_zero() ? p : std::nullopt;
}
}  // namespace

std::map<std::string, Quote> Fyers::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  const Json& d = object_at(body(resp), "d");
  std::map<std::string, Quote> out;
  for (const MasterRow& row : rows) {
    const Json* entry = member(d, row.broker_symbol);
    if (!reader::counts(entry) || !entry->is_object()) continue;
    Quote q;
    q.bid = best(*entry, "bids");
    q.ask = best(*entry, "ask");
    q.ltp = dec_at(*entry, "ltp");
    auto tick = dec_at(*entry, "tick_Size");
    if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
    else if (tick && !tick->is_zero()) q.tick = *tick;
    out[row.inst_key] = q;
  }
  return out;
}

// ---------------------------------------------------------------- order updates

std::optional<StreamSpec> Fyers::stream_spec(const Account& acct) const {
  const std::string token = acct.creds.get("access_token");
  const std::string app = trim(acct.creds.get("app_id"));
  if (token.empty() || app.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {STREAM_SETTING, STREAM});
  spec.headers = {{"authorization", app + ":" + token}};
  spec.on_open = {dumps(Json{{"T", "SUB_ORD"}, {"SLIST", {"trades", "orders", "positions"}}, {"SUB_T", 1}})};
  spec.secrets = {token, app};
  return spec;
}

std::string Fyers::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  if (kit::keepalive(text)) return "heartbeat";
  Json msg = loads_or_discarded(text);
  if (msg.is_discarded() || !msg.is_object()) return "other";
  for (std::string_view key : {"orders", "trades", "positions"})
    if (msg.contains(key)) return "order";
  const Json* code = member(msg, "code");
  auto code_is = [&](double n) { return code && code->is_number() && code->get<double>() == n; };
  if (code_is(1605)) return "heartbeat";
  const Json* s = member(msg, "s");
  if (s && s->is_string() && s->get_ref<const std::string&>() == "error") {
    const std::string why = to_lower(text_at(msg, "message"));
    if (code_is(-8) || code_is(-15) || code_is(-16) || code_is(-17) || kit::holds_any(why, {"token", "authenticat"}))
      return "auth_failed";
    return "other";
  }
  if (to_lower(text_at(msg, "s")) == "ok" && msg.size() <= 3 && msg.contains("message")) return "heartbeat";
  return "order";
}

// ---------------------------------------------------------------- symbol master

std::vector<std::string> Fyers::master_urls() const {
  std::vector<std::string> out;
  for (const auto& [url, exch] : MASTERS) out.push_back(url);
  return out;
}

namespace {
// Some master cells hold the text "None" where a value is missing; it reads
// as an empty cell.
std::string_view cell(const std::vector<std::string_view>& cells, std::size_t i) {
  std::string_view c = trim_view(cells[i]);
  return c == "None" ? std::string_view() : c;
}

// The India date of an expiry in seconds since the epoch; absent for a cell
// that is no number or out of any date's range.
std::optional<std::string> india_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double secs = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(secs) || std::fabs(secs) > 1e12)
    return std::nullopt;
  const auto whole_secs = static_cast<std::int64_t>(secs) + 19800;  // UTC+05:30
  const std::int64_t day = whole_secs >= 0 ? whole_secs / 86400 : -((-whole_secs + 86399) / 86400);
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return std::string(buf);
}

std::int64_t number_cell(std::string_view c) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
  return ec == std::errc() && p == c.data() + c.size() ? v : -1;
}
}  // namespace

namespace {
// A strike's key text; absent for a cell that is no finite number.
std::optional<std::string> strike_key(std::string_view cell) {
  auto k = dec(cell);
  return k && k->is_finite() ? std::optional(dec_str(*k)) : std::nullopt;
}

// A lot size: the whole part of a number, 0 for an empty cell; absent for
// a cell that is no number.
std::optional<std::int64_t> lot_of(std::string_view cell) {
  if (cell.empty()) return 0;
  if (!dec(cell)) return std::nullopt;
  return reader::int_of_text(cell);
}

std::optional<Decimal> tick_of(std::string_view cell) {
  auto t = dec(cell);
  return t && !t->is_zero() && t->is_finite() ? t : std::nullopt;
}
}  // namespace

std::vector<MasterRow> Fyers::parse_master(const std::string& url, const std::string& content) const {
  std::string file_exch;
  for (const auto& [u, exch] : MASTERS)
    if (u == url) file_exch = exch;
  kit::CsvViews csv{content};
  kit::Memo<std::optional<std::string>> strikes, dates;
  kit::Memo<std::optional<std::int64_t>> lots;
  kit::Memo<std::optional<Decimal>> ticks;
  std::vector<std::string_view> cells;
  std::vector<MasterRow> out;
  // Rows are not cheap to move (a Decimal inside): room for one per line
  // up front spares copying them all as the list grows.
  out.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  std::string key;
  for (std::size_t n = 1; csv.next(cells); ++n) {
    if (cells.size() < 17) continue;
    const std::string_view sym = cell(cells, 9);
    auto pair = EXCH_SEG.find({number_cell(cell(cells, 10)), number_cell(cell(cells, 11))});
    const std::string& exch = pair != EXCH_SEG.end() ? pair->second : file_exch;
    if ((exch != "NFO" && exch != "BFO") || sym.empty()) continue;
    const std::string_view kind = cell(cells, 16);
    const bool option = iequals(kind, "CE") || iequals(kind, "PE");
    const std::string* strike = nullptr;
    if (option) {
      const auto& k = strikes(cell(cells, 15), strike_key);
      if (!k) continue;
      strike = &*k;
    } else if (!sym.ends_with("FUT")) {
      continue;
    }
    const auto& expiry = dates(cell(cells, 8), india_date);
    const std::string_view underlying = cell(cells, 13);
    if (!expiry || underlying.empty()) continue;
    const auto& lot = lots(cell(cells, 3), lot_of);
    if (!lot)
      throw BrokerError("Fyers symbol list, row " + std::to_string(n) + ": the lot size \"" +
                        cut_utf8(cell(cells, 3), 40) + "\" of " + std::string(sym) + " is not a number");
    const std::string type = option ? to_upper(kind) : "FUT";
    kit::master_key(key, exch, underlying, type, *expiry, strike ? std::string_view(*strike) : std::string_view());
    out.push_back(MasterRow{key, std::string(sym), std::string(cell(cells, 0)), std::string(cell(cells, 12)), *lot,
                            ticks(cell(cells, 4), tick_of), 0});
  }
  return out;
}

MasterRow Fyers::symbol_for(const Instrument& inst, const Master& master) const {
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (!PREFIX.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange(label, inst.exch()));
  if (inst.type() == "EQ" && inst.exch() == "BSE")
    throw BrokerError(inst.label() + " is not in Fyers' symbol list today");
  return MasterRow{inst.key(), trading_symbol(inst), "", inst.exch_token().value_or(""), 0, std::nullopt, 0};
}

}  // namespace executor::brokers
