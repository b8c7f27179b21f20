#include "executor/brokers/hdfc/hdfc.h"

#include <algorithm>
#include <charconv>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace hdfc {

const std::string UA =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/123.0.0.0 "
    "Safari/537.36";

const std::map<std::string, std::string, std::less<>> EXCH = {{"NFO", "NSE"}, {"BFO", "BSE"}};
const std::map<std::string, std::string, std::less<>> EXCH_OF = {{"NSE", "NFO"}, {"BSE", "BFO"}};
const std::set<std::string, std::less<>> INDICES = {"NIFTY",      "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "NIFTYNXT50",
                                                    "SENSEX",     "SENSEX50",  "BANKEX",   "FOCIT"};

namespace {
const kit::StatusWords STATUS = {{"open", BrokerStatus::open},           {"modified", BrokerStatus::open},
                                 {"amo req received", BrokerStatus::open}, {"pending", BrokerStatus::pending},
                                 {"complete", BrokerStatus::complete},   {"traded", BrokerStatus::complete},
                                 {"rejected", BrokerStatus::rejected},   {"cancelled", BrokerStatus::cancelled},
                                 // The order system's passing states, known so that none reads as a new word.
                                 {"validation pending", BrokerStatus::pending},
                                 {"put order req received", BrokerStatus::pending},
                                 {"open pending", BrokerStatus::pending}};

// The symbol falls back to the security id, whose "B" prefix the token
// drops: both read by hand, as is the tag a reference number stands for.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "HDFC Securities", .id = {"order_id"},
                                                   .status = {"status"}, .side = {"transaction_type"},
                                                   .qty = {"quantity"}, .filled = {"filled_quantity"},
                                                   .avg_price = {"average_price"}, .price = {"price"},
                                                   .tag = {"external_reference_number", "tag"},
                                                   .message = {"status_message"}, .statuses = &STATUS});
}  // namespace

std::optional<std::uint64_t> reference_number(std::string_view tag) {
  if (tag.empty() || tag.size() > REFERENCE_SYMBOLS) return std::nullopt;
  std::uint64_t n = 1;
  for (char c : tag) {
    const std::size_t digit = CROCKFORD.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    n = n << 5 | digit;
  }
  return n;
}

std::string tag_of_reference(std::string_view text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  // Only the number's own digits: a leading zero, a sign or a blank is some other text.
  if (text.empty() || text.front() == '0') return std::string(text);
  if (auto [at, ec] = std::from_chars(text.data(), end, n); ec != std::errc() || at != end) return std::string(text);
  std::string tag;
  for (; n >= 32; n >>= 5) tag.push_back(CROCKFORD[n & 31]);
  if (n != 1) return std::string(text);
  std::reverse(tag.begin(), tag.end());
  return tag;
}

Json _claims(std::string_view token) { return kit::jwt_claims(token); }

std::string _err(const Response& resp) { return kit::error_text(resp, {"message", "error", "errorMessage"}); }

const Json& _profile_data(const Json& body) {
  const Json& d = reader::member_or_null(body, "data");
  if (d.is_array() && d.size() == 1 && d[0].is_object()) return d[0];
  return d;
}

// ---------------------------------------------------------------- packets

std::pair<Varint, std::size_t> _varint(Bytes b, std::size_t at) {
  Varint v;
  for (std::size_t shift = 0; at < b.size(); shift += 7) {
    const std::uint8_t byte = b[at++];
    const std::uint64_t bits = byte & 0x7F;
    if (bits != 0 && shift >= 64) v.big = true;
    if (bits != 0 && shift < 64) {
      v.low |= bits << shift;
      if (shift > 57 && (bits >> (64 - shift)) != 0) v.big = true;
    }
    if ((byte & 0x80) == 0) return {v, at};
  }
  throw PacketError("truncated varint");
}

namespace {

// Calls f with each field of `b` in order; fails on the first that cannot
// be read. Values that run past the end are cut there, and reading stops.
template <typename F>
void each_field(Bytes b, F&& f) {
  std::size_t at = 0;
  while (at < b.size()) {
    auto [key, after_key] = _varint(b, at);
    at = after_key;
    Field field;
    field.number = Varint{key.low >> 3, key.big};
    field.wire = static_cast<int>(key.low & 7);
    std::uint64_t width = 0;
    switch (field.wire) {
      case 0: {
        auto [value, after] = _varint(b, at);
        field.value = value;
        at = after;
        break;
      }
      case 2: {
        auto [len, after] = _varint(b, at);
        at = after;
        width = len.big ? UINT64_MAX : len.low;
        break;
      }
      case 1: width = 8; break;
      case 5: width = 4; break;
      default: throw PacketError("unknown wire type");
    }
    if (field.wire != 0) {
      const std::size_t rest = b.size() - at;
      const std::size_t take = width < rest ? static_cast<std::size_t>(width) : rest;
      field.bytes = b.subspan(at, take);
      at = width < rest ? at + take : b.size();
    }
    f(field);
  }
}

void add_dto_codes(Bytes dto, std::set<std::uint64_t>& codes) {
  each_field(dto, [&](const Field& f) {
    if (f.number.is(9) && f.wire == 0) codes.insert(f.value.big ? BIG_CODE : f.value.low);
    if (f.number.is(5) && f.wire == 2) codes.insert(8);
    if (f.number.is(6) && f.wire == 2) codes.insert(9);
  });
}

}  // namespace

std::vector<Field> _fields(Bytes b) {
  std::vector<Field> out;
  each_field(b, [&](const Field& f) { out.push_back(f); });
  return out;
}

std::set<std::uint64_t> _dto_types(Bytes dto) {
  std::set<std::uint64_t> codes;
  add_dto_codes(dto, codes);
  return codes;
}

std::set<std::uint64_t> _hdfc_packet_types(Bytes b) {
  try {
    // The top level is read whole first: a packet cut short names no DTOs.
    each_field(b, [](const Field&) {});
    std::set<std::uint64_t> codes;
    each_field(b, [&](const Field& f) {
      if (f.number.is(1) && f.wire == 2) add_dto_codes(f.bytes, codes);
    });
    if (!codes.empty()) return codes;
  } catch (const PacketError&) {
    // read below as one DTO
  }
  try {
    return _dto_types(b);
  } catch (const PacketError&) {
    return {};
  }
}

void register_drivers(Registrar& r) { r.add<Hdfc>("Hdfc"); }

}  // namespace hdfc

using namespace hdfc;
using reader::member;
using reader::object_at;
using reader::text_at;

namespace {

bool is_2xx_ok(const Response& resp) { return resp.status == 200 || resp.status == 201; }


// A read reply must say it succeeded: an error page or a refusal is never
// an empty book.
const Json& read_book(const Response& resp, std::string_view label, std::string_view what) {
  static const kit::ReadRule OK{"status", "success", kit::Case::fold, false, {}, false};
  return kit::read_success(resp, label, what, OK);
}

const std::string NO_KEY = ": add your API key first";

}  // namespace

Hdfc::Hdfc() {
  const std::string site(DEVELOPER_SITE);
  name = "hdfc";
  label = "HDFC Securities";
  login_kind = "redirect";
  orders_supported = true;
  // The security master's address answers with a redirect to the file,
  // which the broker's documented download (curl -L) follows.
  master_redirects = true;
  cred_fields = {
      {"api_key", "API key", false, true, "From " + site + ", your own HDFC Securities app"},
      {"api_secret", "API secret", true, true, "The secret of the same app"}};
  rules.supports_quote = false;
  rules.static_ip_note = "Register this machine's static public IP in your HDFC Securities developer app before "
                         "placing orders.";
  setup_steps = {"Log in at " + site + " with your HDFC Securities account and create a new app.",
                 "Paste the callback address shown on this screen as the app's redirect URL.",
                 "Register this machine's static public IP in the app if HDFC asks for one.",
                 "Copy the app's API key and secret into the fields here, then save.",
                 "Click Log in: HDFC's page opens, you sign in there, and it sends you back here."};
  has_stream = true;
  api_ = std::string(API);
  stream_origin_ = std::string(STREAM);
}

// ---------------------------------------------------------------- login

std::string Hdfc::_key(const Account& acct) const {
  std::string key = acct.creds.get("api_key");
  if (key.empty()) throw BrokerError(label + NO_KEY);
  return key;
}

Headers Hdfc::_headers(const Account& acct) const {
  return {{"User-Agent", UA}, {"Authorization", kit::session_token(acct, label)}};
}

std::string Hdfc::_error(const Response& resp) const { return _err(resp); }

std::string Hdfc::_api(const Account& acct) const { return kit::address(acct, label, {API_SETTING, api_}); }

std::string Hdfc::_stream_origin(const Account& acct) const {
  return kit::address(acct, label, {STREAM_SETTING, stream_origin_});
}

std::optional<std::string> Hdfc::login_url(const Account& acct, const std::string&, const std::string& state) const {
  Json query = {{"api_key", _key(acct)}};
  if (!state.empty()) query["state"] = state;
  return _api(acct) + "/login?" + kit::urlencode(query);
}

std::string Hdfc::request_token(const Json& params) const {
  std::string token = text_at(params, "requestToken");
  if (token.empty()) token = text_at(params, "request_token");
  if (token.empty()) throw BrokerError(label + ": no requestToken in the redirect");
  return token;
}

std::string Hdfc::secret(const Account& acct) const {
  std::string s = acct.creds.get("api_secret");
  if (s.empty()) throw BrokerError(label + ": add your API secret first");
  return s;
}

Request Hdfc::access_request(const Account& acct, const std::string& key, const std::string& request_token,
                             const std::string& secret) const {
  return kit::Req("POST", _api(acct) + "/access-token")
      .header("User-Agent", UA)
      .header("Content-Type", "application/json")
      .param("api_key", key)
      .param("request_token", request_token)
      .json(Json{{"apiSecret", secret}});
}

TextMap Hdfc::session_of(const Response& resp) const {
  const bool ok = is_2xx_ok(resp);
  const std::optional<std::string> token = ok ? kit::given_text(body(resp), "accessToken") : std::nullopt;
  if (!token) throw BrokerError(label + " login failed: " + (ok ? std::string("no access token") : _error(resp)));
  TextMap session{{"access_token", *token}};
  if (std::optional<std::string> sub = kit::given_text(_claims(*token), "sub"))
    session.set("client_code", to_upper(*sub));
  return session;
}

awaitable<TextMap> Hdfc::login(Account acct, Json params, Send send) const {
  const std::string token = request_token(params);
  const std::string key = _key(acct);
  Request req = access_request(acct, key, token, secret(acct));
  Response resp = co_await send(std::move(req));
  co_return session_of(resp);
}

// ---------------------------------------------------------------- order stream

std::optional<StreamSpec> Hdfc::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  const std::string key = trim(acct.creds.get("api_key"));
  if (token.empty() || key.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = _stream_origin(acct) + "/wsapi/v1/session?" + kit::urlencode(Json{{"token", token}, {"api_key", key}});
  spec.headers = {{"Authorization", token}};
  spec.ping_text = R"({"heart_beat": true})";
  spec.secrets = {token, key};
  return spec;
}

std::string Hdfc::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  if (!message) return "heartbeat";
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*message)) {
    try {
      const auto codes = _hdfc_packet_types(*bytes);
      return codes.contains(8) || codes.contains(9) ? "order" : "heartbeat";
    } catch (const std::exception&) {
      return "heartbeat";  // out of memory at worst: the next packet or poll tells
    }
  }
  const std::string text = to_lower(trim(std::get<std::string>(*message)));
  if (kit::holds_any(text, {"invalid token", "token expired", "unauthor", "forbidden"})) return "auth_failed";
  if (kit::holds_any(text, {"\"status\""}) && kit::holds_any(text, {"error", "failure"}) &&
      kit::holds_any(text, {"token", "auth"}))
    return "auth_failed";
  return "heartbeat";
}

// ---------------------------------------------------------------- profile and funds

std::optional<Request> Hdfc::profile(const Account& acct) const {
  Headers h = _headers(acct);
  return kit::Req("POST", kit::address(acct, label, {PROFILE_SETTING, PROFILE}))
      .headers(h)
      .param("api_key", _key(acct))
      .build();
}

TextMap Hdfc::parse_profile(const Response& resp) const {
  const Json& d = _profile_data(body(resp));
  if (!is_2xx_ok(resp) || !d.is_object() || d.empty()) throw BrokerError(label + ": " + _err(resp));
  const Json* code = reader::first_of(d, {"client_id", "clientId", "user_id", "ucc"}, reader::Present::counting);
  return TextMap{{"client_code", code ? to_upper(reader::text(*code)) : ""},
                 {"name", kit::counted_text(d, "user_name")}};
}

awaitable<TextMap> Hdfc::fetch_profile(Account acct, Send send) const {
  Request req = *profile(acct);
  Response resp = co_await send(std::move(req));
  TextMap out = parse_profile(resp);
  if (out.get("client_code").empty()) {
    std::string code = acct.creds.get("client_code");
    if (code.empty()) code = to_upper(kit::counted_text(_claims(acct.creds.get("access_token")), "sub"));
    out.set("client_code", code);
  }
  co_return out;
}

Request Hdfc::margin(const Account& acct) const {
  Headers h = _headers(acct);
  return kit::Req("GET", _api(acct) + "/user/margins").headers(h).param("api_key", _key(acct));
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "HDFC Securities", .available = {"total_available_limit"}});

Funds Hdfc::parse_margin(const Response& resp) const {
  const Json* equity = member(object_at(body(resp), "data"), "equity");
  const Json* limit = equity && equity->is_object() ? member(*equity, "total_available_limit") : nullptr;
  if (!is_2xx_ok(resp) || reader::blank(limit)) throw BrokerError(label + " funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, *equity);
}

// ---------------------------------------------------------------- orders

Headers Hdfc::_order_headers(const Account& acct, bool json_body) const {
  Headers h = _headers(acct);
  if (json_body) h.emplace_back("Content-Type", "application/json");
  return h;
}

std::string Hdfc::_security_id(const MasterRow& sym) {
  std::string token = trim(!sym.broker_token.empty() ? sym.broker_token : sym.exch_token);
  if (token.empty()) throw BrokerError("HDFC Securities: no security id for " + sym.inst_key);
  return token;
}

namespace {

// The place body's reference number: none for an order without a tag. A tag
// that has no numeric form is refused: sent without one, an order whose
// reply is lost could not be found in the book again.
std::optional<std::uint64_t> reference_of(const std::string& tag, const std::string& label) {
  if (tag.empty()) return std::nullopt;
  if (std::optional<std::uint64_t> n = reference_number(tag)) return n;
  throw BrokerError(label + ": the order tag \"" + tag + "\" has no numeric form for the broker's reference number");
}

// An option's strike as the JSON number the broker takes.
double strike_of(const Instrument& inst, const std::string& label) {
  const std::optional<Decimal> strike = dec(inst.strike().value_or(""));
  if (!strike || !strike->is_finite()) throw BrokerError(label + ": " + inst.label() + " has no strike price");
  return kit::json_number(*strike);
}

}  // namespace

Request Hdfc::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const Instrument& inst = order.inst;
  const auto exch = EXCH.find(inst.exch());
  const bool fo = inst.is_option() || inst.type() == "FUT";
  std::optional<std::chrono::year_month_day> expiry;
  try {
    expiry = ist_date(inst.expiry());
  } catch (const std::invalid_argument&) {
    // not a date: refused below like a missing one
  }
  if (exch == EXCH.end() || !fo || !expiry)
    throw BrokerError(label + ": " + inst.label() + " is not supported here (F&O on NFO / BFO only)");
  std::string security_id = _security_id(sym);
  const std::optional<std::uint64_t> reference = reference_of(make_tag(order.tag), label);
  const bool option = inst.is_option();
  const double strike = option ? strike_of(inst, label) : 0.0;
  Headers h = _order_headers(acct);
  const std::string key = _key(acct);
  const bool index = INDICES.contains(to_upper(inst.symbol()));
  const std::string segment = inst.type() == "FUT" ? (index ? "FUTIDX" : "FUTSTK") : (index ? "OPTIDX" : "OPTSTK");
  std::string digits = *inst.expiry();  // an ISO date, so its eight digits remain
  std::erase(digits, '-');
  // In the order of the broker's own F&O examples.
  Json form = {{"exchange", exch->second}, {"security_id", std::move(security_id)}};
  if (const std::string underlying = trim(sym.broker_symbol); !underlying.empty())
    form["underlying_symbol"] = underlying;
  form["instrument_segment"] = segment;
  form["transaction_type"] = order.side == Side::buy ? "BUY" : "SELL";
  form["product"] = product(order, "INTRADAY", "OVERNIGHT");
  form["order_type"] = "LIMIT";
  form["price"] = kit::json_number(order.price);
  form["trigger_price"] = 0.0;
  form["quantity"] = order.qty;
  form["disclosed_quantity"] = 0;
  if (option) {
    form["option_type"] = inst.type();
    form["strike_price"] = strike;
  }
  form["expiry_date"] = std::move(digits);
  form["validity"] = order.validity;
  form["amo"] = false;
  if (reference) form["external_reference_number"] = *reference;
  return kit::Req("POST", _api(acct) + "/orders/regular").headers(h).param("api_key", key).json(std::move(form));
}

OrderAck Hdfc::parse_place(const Response& resp) const {
  const Json& b = body(resp);
  if (!is_2xx_ok(resp) || !kit::field_is(b, "status", "success")) return kit::ack_rejected(_err(resp));
  // Accepted without an order id, the order may be live: the engine looks
  // for it by its tag instead of sending it again.
  return kit::ack_accepted(kit::given_text(object_at(b, "data"), "order_id"), label);
}

// The id goes in as one path segment, so no id can change the path.
Request Hdfc::modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow&,
                     std::int64_t qty, const Decimal& price) const {
  Headers h = _order_headers(acct);
  const std::string key = _key(acct);
  Json form = {{"quantity", qty},
               {"order_type", "LIMIT"},
               {"validity", order.validity},
               {"disclosed_quantity", 0},
               {"product", product(order, "INTRADAY", "OVERNIGHT")},
               {"price", kit::json_number(price)},
               {"trigger_price", 0.0},
               {"amo", false}};
  return kit::Req("PUT", _api(acct) + "/orders/regular/" + kit::quote(broker_order_id, ""))
      .headers(h)
      .param("api_key", key)
      .json(std::move(form));
}

OrderAck Hdfc::parse_modify(const Response& resp) const {
  const Json& b = body(resp);
  if (!is_2xx_ok(resp) || !kit::field_is(b, "status", "success")) return kit::ack_rejected(_err(resp));
  return OrderAck{true, kit::given_text(object_at(b, "data"), "order_id"), "", false};
}

Request Hdfc::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  Headers h = _order_headers(acct);
  return kit::Req("DELETE", _api(acct) + "/orders/regular/" + kit::quote(broker_order_id, ""))
      .headers(h)
      .param("api_key", _key(acct));
}

OrderAck Hdfc::parse_cancel(const Response& resp) const { return Hdfc::parse_modify(resp); }

Request Hdfc::order_book(const Account& acct) const {
  Headers h = _order_headers(acct, false);
  return kit::Req("GET", _api(acct) + "/orders").headers(h).param("api_key", _key(acct));
}

std::vector<OrderState> Hdfc::parse_order_book(const Response& resp) const {
  const Json& rows = kit::rows_at(read_book(resp, label, "order book"), "data", label, "order book");
  return kit::book(
      BOOK_FIELDS, rows, [](const Json& row) { return EXCH_OF.contains(text_at(row, "exchange")); },
      [](OrderState& o, const Json& row) {
        o.symbol = trim(reader::text_or_empty(reader::first_of(row, {"tradingsymbol", "security_id"})));
        std::string token = trim(text_at(row, "security_id"));
        if (token.starts_with('B')) token.erase(0, 1);
        if (!token.empty()) o.exch_token = std::move(token);
        o.tag = tag_of_reference(o.tag);
      });
}

// ---------------------------------------------------------------- positions and lookup

Request Hdfc::positions(const Account& acct) const {
  Headers h = _order_headers(acct, false);
  return kit::Req("GET", _api(acct) + "/portfolio/cumulative-positions").headers(h).param("api_key", _key(acct));
}

// The day's sides at their values and what was carried in at its average;
// a row on an exchange this executor does not trade is passed over.
static const kit::PositionFields POSITION_FIELDS = {
    .label = "HDFC Securities", .symbol = {"tradingsymbol"}, .product = {"product"},
    .token = {"security_id", {}, kit::As::trimmed}, .exch = {"exchange"}, .bought = {"t_day_buy_quantity"},
    .bought_carried = {"cf_buy_qty"}, .sold = {"t_day_sell_qty"}, .sold_carried = {"cf_sell_qty"},
    .bought_value = {"t_day_buy_value"}, .bought_carried_rate = {"cf_average_buy_price"},
    .sold_value = {"t_day_sell_value"}, .sold_carried_rate = {"cf_average_sell_price"}, .exchanges = &EXCH_OF,
    .needs_exch = true};

std::vector<Position> Hdfc::parse_positions(const Response& resp) const {
  const Json& b = read_book(resp, label, "positions");
  const Json& data = reader::member_or_null(b, "data");
  const Json& rows = data.is_object() ? kit::rows_at(data, "net", label, "positions")
                                      : kit::rows_at(b, "data", label, "positions");
  return kit::positions(POSITION_FIELDS, rows, [](Position& p, const Json&) {
    // A "B" before the id makes the row BFO whatever its exchange says.
    if (p.exch_token && p.exch_token->starts_with('B')) {
      p.exch = "BFO";
      p.exch_token->erase(0, 1);
      if (p.exch_token->empty()) p.exch_token.reset();
    }
    if (p.symbol.empty()) p.symbol = p.exch_token.value_or("");
  });
}

// ---------------------------------------------------------------- security master

std::vector<std::string> Hdfc::master_urls() const { return {std::string(MASTER)}; }

namespace {
// Derivatives are filed under their cash exchange; ticks of a rupee or more
// are paise (an option's 5 is 0.05), a currency's .0025 rupees already.
const kit::MasterFields MASTER_FIELDS = {
    .label = "HDFC Securities", .exchange = "exchange", .kind = "instrument_segment", .option = "option_type",
    .underlying = "symbol_name", .expiry = "expiry_date", .strike = "strike_price", .symbol = "underline_symbol",
    .token = "security_id", .exch_token = "exch_security_id", .lot = "lot_size", .tick = "tick_size",
    .exchanges = {{"NSE", "NFO"}, {"BSE", "BFO"}}, .kinds = kit::derivative_kinds(), .expiry_layout = "%Y-%m-%d",
    .tick_of = kit::paise_tick, .upper_underlying = true, .needs_token = true};
}  // namespace

std::vector<MasterRow> Hdfc::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER_FIELDS, content);
}

MasterRow Hdfc::symbol_for(const Instrument& inst, const Master& master) const {
  if (!EXCH.contains(inst.exch()) || !(inst.is_option() || inst.type() == "FUT"))
    throw BrokerError(label + ": " + inst.label() + " is not supported here (F&O on NFO / BFO only)");
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  throw BrokerError(label + ": " + inst.label() + " is not in the broker's security master today");
}

std::vector<std::string> Hdfc::position_names(const Instrument&, const std::optional<MasterRow>&) const { return {}; }

}  // namespace executor::brokers
