#include "executor/brokers/groww/groww.h"

#include <algorithm>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/nse.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/natskey.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace groww {

const std::map<std::string, std::string, std::less<>> EXCH = {{"NFO", "NSE"}, {"BFO", "BSE"}};
const std::map<std::pair<std::string, std::string>, std::string, std::less<>> EXCH_OF = {
    {{"NSE", "FNO"}, "NFO"}, {{"BSE", "FNO"}, "BFO"}};

std::string _err(const Response& resp) {
  const Json& d = body(resp);
  const Json* e = reader::member(d, "error");
  if (e && e->is_object()) {
    std::string m = kit::counted_text(*e, "message");
    if (m.empty()) m = kit::counted_text(*e, "displayMessage");
    if (!m.empty()) {
      const std::string code = kit::counted_text(*e, "code");
      return code.empty() ? m : m + " (" + code + ")";
    }
  }
  if (std::optional<std::string> m = kit::given_text(d, "message")) return *m;
  if (reader::counts(e)) return reader::text(*e);
  if (!resp.text.empty()) return cut_utf8(resp.text, 200);
  return "HTTP " + std::to_string(resp.status);
}

std::string trading_symbol(const Instrument& inst) {
  if (!ist_date(inst.expiry())) throw std::invalid_argument("the instrument has no expiry date");
  std::optional<std::string> strike;
  if (inst.type() != "FUT") strike = dec_str(dec(inst.strike().value_or("")));
  return kit::trading_symbol(Instrument(inst.exch(), inst.symbol(), inst.type(), inst.expiry(), strike));
}

void register_drivers(Registrar& r) { r.add<Groww>("Groww"); }

}  // namespace groww

using namespace groww;
using reader::member;
using reader::object_at;
using reader::text_at;
using kit::dec_at;

namespace {

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Groww", {API_SETTING, API}) + std::string(path);
}

const Json& payload_of(const Json& b) { return object_at(b, "payload"); }

std::optional<Decimal> nonzero(std::optional<Decimal> d) { return d && !d->is_zero() ? d : std::nullopt; }

// The broker's reason inside a failed read, for the refusal sentence.
std::string reason_of(const Json& b) {
  const Json& e = object_at(b, "error");
  for (const Json* v : {member(e, "message"), member(e, "displayMessage"), member(b, "message")})
    if (reader::counts(v)) return reader::text(*v);
  return "";
}

// A read counts only as HTTP 200 whose "status" is SUCCESS in any case: an
// error page or a refusal is never an empty book.
const Json& read_book(const Response& resp, std::string_view what) {
  static const kit::ReadRule OK{"status", "SUCCESS", kit::Case::fold, true,
                                [](const Response& r) { return reason_of(body(r)); }, false};
  return kit::read_success(resp, "Groww", what, OK);
}

const Json& rows_of(const Json& payload, std::string_view key, std::string_view what) {
  return kit::rows_at(payload, key, "Groww", what);
}

// Groww's status words in any case, exactly as sent: a word with blanks
// around it is none of them.
const kit::StatusWords STATUS = {
    {"NEW", BrokerStatus::pending},          {"ACKED", BrokerStatus::pending},
    {"APPROVED", BrokerStatus::open},        {"OPEN", BrokerStatus::open},
    {"TRIGGER_PENDING", BrokerStatus::open}, {"MODIFICATION_REQUESTED", BrokerStatus::open},
    {"CANCELLATION_REQUESTED", BrokerStatus::open}, {"EXECUTED", BrokerStatus::complete},
    {"COMPLETE", BrokerStatus::complete},    {"COMPLETED", BrokerStatus::complete},
    {"DELIVERY_AWAITED", BrokerStatus::complete}, {"REJECTED", BrokerStatus::rejected},
    {"FAILED", BrokerStatus::rejected},      {"CANCELLED", BrokerStatus::cancelled}};

const kit::BookFields& BOOK = kit::declare({.label = "Groww", .id = {"groww_order_id"},
                                            .status = {"order_status", {}, kit::As::text},
                                            .side = {"transaction_type"}, .qty = {"quantity"},
                                            .filled = {"filled_quantity"}, .avg_price = {"average_fill_price"},
                                            .price = {"price"}, .tag = {"order_reference_id"},
                                            .symbol = {"trading_symbol"}, .message = {"remark"},
                                            .statuses = &STATUS});

const kit::PositionFields POSITIONS = {.label = "Groww", .symbol = {"trading_symbol"}, .net = {"quantity"},
                                       .avg_price = {"net_price"}, .product = {"product"}, .pnl = {"realised_pnl"},
                                       .bought = {"credit_quantity"},
                                       .bought_carried = {"carry_forward_credit_quantity"},
                                       .sold = {"debit_quantity"}, .sold_carried = {"carry_forward_debit_quantity"}};

// Groww lists every segment's rows together: the executor's exchange of a
// row that is F&O on NSE or BSE, none for any other. `seg` stands for a
// segment the row leaves out.
const std::string* row_exchange(const Json& r, std::string_view what, std::string_view seg = "") {
  if (!r.is_object()) throw std::invalid_argument("Groww: " + std::string(what) + " row is not a JSON object");
  std::string sent = kit::counted_text(r, "segment");
  auto it = EXCH_OF.find(std::pair{kit::counted_text(r, "exchange"), sent.empty() ? std::string(seg) : sent});
  return it == EXCH_OF.end() ? nullptr : &it->second;
}

}  // namespace

Groww::Groww() {
  name = "groww";
  label = "Groww";
  login_kind = "totp";
  orders_supported = true;
  cred_fields = {
      {"api_key", "API key", true, true, "From your Groww Trade API page: a TOTP key, or an API key with secret"},
      {"totp_secret", "TOTP secret", true, false,
       "For a TOTP key: the text under its QR code. Leave empty to type a code at each login."},
      {"api_secret", "API secret", true, false,
       "For an API key + secret instead of TOTP; that key needs your approval on Groww each day"}};
  login_inputs = {{"totp", "6-digit TOTP", false, false, "Only for a TOTP key when no TOTP secret is saved"}};
  login_methods = totp_methods({"api_key"}, "Groww");
  login_methods.push_back(LoginMethod{"key_secret", "API key + secret",
                                      "An API key with secret instead of a TOTP key: you must approve the key on "
                                      "Groww every day before logging in here.",
                                      {"api_key", "api_secret"}, {"api_secret"}, {}, false, false});
  rules.tag_max = 20;
  rules.tag_charset = "alnum";
  rules.orders_per_sec = 9;
  rules.static_ip_note = "Register this machine's static public IP on your Groww Trade API page before placing orders.";
  setup_steps = {"On Groww's website, open Profile, then Settings, then Trade API, and generate a key there.",
                 "Choose a TOTP key (recommended): copy the key and the text under its QR code into the fields here.",
                 "Or choose API key + secret: copy both here, and approve the key on Groww each day before logging "
                 "in.",
                 "Register this machine's static public IP on the same page if Groww asks for one.",
                 "Save, then click Log in."};
  has_stream = true;
}

// ---------------------------------------------------------------- login, profile, funds

std::string Groww::_totp(const Account& acct, const Json& params) const {
  std::string typed = trim(reader::text_or_empty(member(params, "totp")));
  if (!typed.empty()) return typed;
  try {
    return totp_now(acct, Json::object(), label);
  } catch (const BrokerError&) {
    throw BrokerError("Groww: the TOTP secret is not valid, copy it again from the Trade API page");
  }
}

Request Groww::access_request(const Account& acct, const Json& params, std::optional<std::time_t> now) const {
  const std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError("Groww: add your API key first");
  kit::Req r("POST", api(acct, "/token/api/access"));
  r.header("Content-Type", "application/json").bearer(key);
  if (!trim(reader::text_or_empty(member(params, "totp"))).empty() || !trim(acct.creds.get("totp_secret")).empty())
    return r.json(Json{{"key_type", "totp"}, {"totp", _totp(acct, params)}});
  const std::string secret = trim(acct.creds.get("api_secret"));
  if (secret.empty()) throw BrokerError("Groww: add your TOTP secret (or type today's TOTP), or your API secret");
  const std::string ts = std::to_string(static_cast<long long>(now.value_or(std::time(nullptr))));
  return r.json(Json{{"key_type", "approval"}, {"checksum", kit::sha256_hex(secret + ts)}, {"timestamp", ts}});
}

awaitable<TextMap> Groww::login(Account acct, Json params, Send send) const {
  Request req = access_request(acct, params);
  Response resp = co_await send(std::move(req));
  const Json* token = resp.status == 200 ? member(body(resp), "token") : nullptr;
  if (!reader::counts(token))
    throw BrokerError("Groww login failed: " + (resp.status == 200 ? std::string("no access token") : _err(resp)));
  co_return TextMap{{"access_token", reader::text(*token)}};
}

Headers Groww::_headers(const Account& acct) const {
  return {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"Authorization", "Bearer " + kit::session_token(acct, label)},
          {"X-API-VERSION", "1.0"}};
}

// Groww wants the same three headers on every call; a body adds its type.
Headers Groww::_order_headers(const Account& acct) const { return _headers(acct); }

// A read sends no body, so no Content-Type.
Headers Groww::_read_headers(const Account& acct) const {
  Headers h = _headers(acct);
  h.erase(h.begin());
  return h;
}

std::optional<Request> Groww::profile(const Account& acct) const {
  return kit::Req("GET", api(acct, "/user/detail")).headers(_headers(acct)).build();
}

TextMap Groww::parse_profile(const Response& resp) const {
  const Json& b = body(resp);
  const Json& p = payload_of(b);
  const std::string status = member(b, "status") ? to_upper(text_at(b, "status")) : "SUCCESS";
  if (resp.status != 200 || !reader::counts(member(p, "ucc")) || status == "FAILURE")
    throw BrokerError("Groww: " + _err(resp));
  std::string who = kit::counted_text(p, "name");
  if (who.empty()) who = kit::counted_text(p, "user_name");
  return TextMap{{"client_code", reader::text(p.at("ucc"))}, {"name", who}};
}

Request Groww::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/margins/detail/user")).headers(_headers(acct)).build();
}

// What options may be bought with, else the clear cash, which is the whole.
static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "Groww",
                                                    .available = {"fno_margin_details/option_buy_balance_available",
                                                                  "clear_cash"},
                                                    .used = {"net_margin_used"},
                                                    .total = {"clear_cash"}});

Funds Groww::parse_margin(const Response& resp) const {
  const Json* p = member(body(resp), "payload");
  if (resp.status != 200 || !p || !p->is_object() || reader::blank(member(*p, "clear_cash")))
    throw BrokerError("Groww funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, *p);
}

// ---------------------------------------------------------------- orders

// The book finds an order by this reference, so the same tag always gives
// the same text; Groww wants at least REF_MIN characters.
std::string Groww::make_tag(const std::string& raw) const {
  std::string t = BrokerDriver::make_tag(raw);
  if (t.size() >= REF_MIN) return t;
  t += "-";
  t.append(REF_MIN - std::min(REF_MIN, t.size()), '0');
  return t;
}

Request Groww::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  auto exch = EXCH.find(order.inst.exch());
  if (exch == EXCH.end())
    throw BrokerError("Groww: exchange " + order.inst.exch() + " is not supported here (F&O only)");
  Json payload = {{"trading_symbol", sym.broker_symbol},
                  {"quantity", order.qty},
                  {"price", kit::json_number(order.price)},
                  {"trigger_price", 0.0},
                  {"validity", order.validity},
                  {"exchange", exch->second},
                  {"segment", SEGMENT},
                  {"product", product(order, "MIS", "NRML")},
                  {"order_type", "LIMIT"},
                  {"transaction_type", order.side == Side::buy ? "BUY" : "SELL"},
                  {"order_reference_id", make_tag(order.tag)}};
  return kit::Req("POST", api(acct, "/order/create")).headers(_order_headers(acct)).json(std::move(payload)).build();
}

OrderAck Groww::parse_place(const Response& resp) const {
  const Json& b = body(resp);
  const Json* id = member(payload_of(b), "groww_order_id");
  if ((resp.status == 200 || resp.status == 201) && to_lower(trim(kit::counted_text(b, "status"))) == "success" &&
      reader::counts(id))
    return kit::ack_ok(reader::text(*id));
  return kit::ack_rejected(_err(resp));
}

Request Groww::modify(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&,
                      std::int64_t qty, const Decimal& price) const {
  Json payload = {{"quantity", qty},      {"price", kit::json_number(price)}, {"trigger_price", 0.0},
                  {"order_type", "LIMIT"}, {"segment", SEGMENT},  {"groww_order_id", broker_order_id}};
  return kit::Req("POST", api(acct, "/order/modify")).headers(_order_headers(acct)).json(std::move(payload)).build();
}

Request Groww::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  return kit::Req("POST", api(acct, "/order/cancel"))
      .headers(_order_headers(acct))
      .json(Json{{"segment", SEGMENT}, {"groww_order_id", broker_order_id}})
      .build();
}

// ---------------------------------------------------------------- book and positions

Request Groww::order_page(const Account& acct, int page) const {
  return kit::Req("GET", api(acct, "/order/list"))
      .headers(_read_headers(acct))
      .param("segment", SEGMENT)
      .param("page", std::to_string(page))
      .param("page_size", std::to_string(PAGE_SIZE))
      .build();
}

Request Groww::order_book(const Account& acct) const { return order_page(acct, 0); }

awaitable<std::vector<OrderState>> Groww::fetch_order_book(Account acct, Send send) const {
  std::vector<OrderState> out;
  for (int page = 0; page < MAX_PAGES; ++page) {
    Request req = order_page(acct, page);
    Response resp = co_await send(std::move(req));
    std::vector<OrderState> rows = parse_order_book(read_ok(resp, "order book"));
    const Json* listed = member(payload_of(body(resp)), "order_list");
    const std::size_t seen = listed && listed->is_array() ? listed->size() : 0;
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
    if (seen < static_cast<std::size_t>(PAGE_SIZE)) co_return out;
  }
  throw BrokerError("Groww: more than " + std::to_string(PAGE_SIZE * MAX_PAGES) +
                    " orders today; the book can't be read in full");
}

std::vector<OrderState> Groww::parse_order_book(const Response& resp) const {
  const Json& rows = rows_of(payload_of(read_book(resp, "order book")), "order_list", "order book");
  std::vector<OrderState> out;
  out.reserve(rows.size());
  for (const Json& r : rows)
    if (row_exchange(r, "an order book"))
      if (std::optional<OrderState> s = kit::book_row(BOOK, r)) out.push_back(std::move(*s));
  return out;
}

// Groww's position rows carry no segment, so the read asks for F&O only: a
// cash holding must never pass for an NFO position.
Request Groww::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/positions/user")).headers(_read_headers(acct)).param("segment", SEGMENT).build();
}

std::vector<Position> Groww::parse_positions(const Response& resp) const {
  const Json& rows = rows_of(payload_of(read_book(resp, "positions")), "positions", "positions");
  std::vector<Position> out;
  out.reserve(rows.size());
  for (const Json& r : rows) {
    const std::string* exch = row_exchange(r, "a positions", SEGMENT);
    if (!exch) continue;
    if (std::optional<Position> p = kit::position_row(POSITIONS, r)) {
      p->exch = *exch;
      out.push_back(std::move(*p));
    }
  }
  return out;
}

// ---------------------------------------------------------------- quotes

std::optional<Request> Groww::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  if (rows.empty()) return std::nullopt;
  const MasterRow& row = rows.front();
  auto exch = EXCH.find(std::string_view(row.inst_key).substr(0, row.inst_key.find('|')));
  if (exch == EXCH.end()) return std::nullopt;
  return kit::Req("GET", api(acct, "/live-data/quote"))
      .headers(_read_headers(acct))
      .param("exchange", exch->second)
      .param("segment", SEGMENT)
      .param("trading_symbol", row.broker_symbol)
      .build();
}

std::map<std::string, Quote> Groww::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  const Json* p = member(body(resp), "payload");
  if (rows.empty() || resp.status != 200 || !p || !p->is_object() || p->empty()) return {};
  const Json& depth = object_at(*p, "depth");
  auto best = [&](std::string_view price, std::string_view side) {
    auto d = nonzero(dec_at(*p, price));
    return d ? d : nonzero(dec_at(reader::first_object(reader::list_at(depth, side)), "price"));
  };
  Quote q;
  q.bid = best("bid_price", "buy");
  q.ask = best("offer_price", "sell");
  q.ltp = dec_at(*p, "last_price");
  if (const auto& t = rows.front().tick; t && !t->is_zero()) q.tick = *t;
  return {{rows.front().inst_key, q}};
}

// ---------------------------------------------------------------- order stream

Request Groww::socket_token_request(const Account& acct, const std::string& public_key) const {
  return kit::Req("POST", api(acct, "/api/apex/v1/socket/token/create"))
      .headers(_headers(acct))
      .json(Json{{"socketKey", public_key}})
      .build();
}

// Every attempt registers a new user key: its seed is kept only in the
// connection details this returns, and a JWT learnt from an old attempt is
// worth nothing without it.
awaitable<std::optional<StreamSpec>> Groww::fetch_stream_spec(Account acct, Send send) const {
  const std::string access = trim(acct.creds.get("access_token"));
  if (access.empty()) co_return std::nullopt;
  nats::UserKey key = nats::new_user_key();
  Request req = socket_token_request(acct, key.public_key);
  Response resp = co_await send(std::move(req));
  const Json& j = body(resp);
  if (resp.status == 0 || resp.status >= 400) {
    std::string why = kit::counted_text(j, "message");
    if (why.empty()) why = resp.status ? std::to_string(resp.status) : "no reply";
    if (resp.status == 401 || resp.status == 403) why += " (unauthorized)";
    throw BrokerError("Groww socket token: " + why);
  }
  const Json* pay = member(j, "payload");
  const Json& p = pay && pay->is_object() ? *pay : j;
  const std::string token = kit::counted_text(p, "token");
  std::string sub = kit::counted_text(p, "subscriptionId");
  if (sub.empty()) sub = kit::counted_text(p, "subscription_id");
  if (token.empty() || sub.empty()) co_return std::nullopt;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {SOCKET_SETTING, SOCKET});
  spec.protocol = "nats";
  spec.ping_every = 30.0;
  spec.nats = Json{{"jwt", token},
                   {"subjects", {"stocks_fo/order/updates.apex." + sub, "stocks/order/updates.apex." + sub}}};
  spec.nats_seed = std::move(key.seed);
  spec.secrets = {acct.creds.get("access_token"), token};
  co_return spec;
}

std::string Groww::stream_event(const StreamMessage&, const std::optional<std::string>& event) const {
  return event && event->find("/order/") != std::string::npos ? "order" : "heartbeat";
}

// ---------------------------------------------------------------- instrument master

std::vector<std::string> Groww::master_urls() const { return {std::string(MASTER_URL)}; }

namespace {
// The executor's exchange of a line's exchange and segment cells, "" for
// any pair but F&O on NSE or BSE.
std::string fno_exchange(const kit::MasterCells& c) {
  if (!iequals(c.segment, SEGMENT)) return "";
  return iequals(c.exchange, "NSE") ? "NFO" : iequals(c.exchange, "BSE") ? "BFO" : "";
}

// The day of an expiry cell that may carry a time after it; "" for a cell
// too short to hold a date.
std::string expiry_day(std::string_view cell) { return cell.size() < 10 ? "" : std::string(cell.substr(0, 10)); }

std::optional<Decimal> tick_of(std::string_view cell) { return nonzero(dec(cell)); }

const kit::MasterFields MASTER = {
    .label = "Groww", .exchange = "exchange", .segment = "segment", .kind = "instrument_type",
    .underlying = "underlying_symbol", .expiry = "expiry_date", .strike = "strike_price", .symbol = "trading_symbol",
    .token = "exchange_token", .lot = "lot_size", .tick = "tick_size", .freeze = "freeze_quantity",
    .exchange_of = fno_exchange, .expiry_of = expiry_day, .tick_of = tick_of, .upper_underlying = true,
    .needs_symbol = true};
}  // namespace

std::vector<MasterRow> Groww::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

MasterRow Groww::symbol_for(const Instrument& inst, const Master& master) const {
  const std::string& type = inst.type();
  if (!EXCH.contains(inst.exch()) || (type != "CE" && type != "PE" && type != "FUT") || !inst.expiry() ||
      inst.expiry()->empty())
    throw BrokerError("Groww: " + inst.label() + " is not supported here (F&O on NFO / BFO only)");
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  return MasterRow{inst.key(), trading_symbol(inst), "", inst.exch_token().value_or(""), inst.lot_size(), std::nullopt,
                   0};
}

}  // namespace executor::brokers
