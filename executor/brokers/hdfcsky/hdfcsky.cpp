#include "executor/brokers/hdfcsky/hdfcsky.h"

#include <iterator>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace hdfcsky {

const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};

namespace {
const kit::StatusWords STATUS = {{"complete", BrokerStatus::complete},   {"cancelled", BrokerStatus::cancelled},
                                 {"canceled", BrokerStatus::cancelled},  {"rejected", BrokerStatus::rejected},
                                 {"confirmed", BrokerStatus::open},      {"open", BrokerStatus::open},
                                 {"trigger pending", BrokerStatus::open}, {"modified", BrokerStatus::open},
                                 {"amo req received", BrokerStatus::open}, {"pending", BrokerStatus::pending},
                                 {"open pending", BrokerStatus::pending}};

// The message is read by hand: "NONE" there sends the reader to the status's
// own words.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "HDFC Sky", .id = {"oms_order_id"},
                                                   .status = {"order_status"}, .side = {"order_side"},
                                                   .qty = {"quantity"}, .filled = {"filled_quantity"},
                                                   .avg_price = {"average_price"}, .price = {"price"},
                                                   .tag = {"order_tag"}, .symbol = {"trading_symbol"},
                                                   .token = {"instrument_token"}, .statuses = &STATUS,
                                                   .skip_without_id = true});

// A long position's average is the buys', a short one's the sells' (0 is none).
const kit::PositionFields POSITION_FIELDS = {.label = "HDFC Sky", .symbol = {"trading_symbol"}, .net = {"net_quantity"},
                                             .product = {"product"}, .token = {"instrument_token", "token"},
                                             .pnl = {"realized_mtm"}, .exch = {"exchange"},
                                             .buy_avg = {"average_buy_price", {}, kit::As::price},
                                             .sell_avg = {"average_sell_price", {}, kit::As::price}};
}  // namespace

std::string _err(const Response& resp) { return kit::error_text(resp, {"message"}, {"error_code"}); }

bool _ok(const Response& resp) { return kit::reply_is(resp, {200, 201}, "status", "success"); }

std::uint64_t user_order_id(std::string_view tag) {
  if (tag.empty()) return 0;
  constexpr std::uint64_t MOD = 1'000'000'000'000;
  std::uint64_t id = 0;
  // The whole digest, digit by digit: id * 16 stays far below 2^64.
  for (char c : kit::sha256_hex(tag)) id = (id * 16 + static_cast<unsigned>(hex_value(c))) % MOD;
  return id;
}

void register_drivers(Registrar& r) { r.add<HdfcSky>("HdfcSky"); }

}  // namespace hdfcsky

using namespace hdfcsky;
using reader::member;
using reader::object_at;
using reader::text_at;

namespace {

Request with_query(kit::Req req, Json query) {
  Request r = req;
  r.params = std::move(query);
  return r;
}

}  // namespace

HdfcSky::HdfcSky() {
  const std::string site(DEVELOPER_SITE);
  name = "hdfcsky";
  label = "HDFC Sky";
  login_kind = "redirect";
  orders_supported = true;
  master_redirects = false;  // its own master, served in place
  token_from_exchange = "{token}";
  cred_fields = {{"api_key", "API key", false, true, "From " + site + ", your own HDFC Sky app"},
                 {"api_secret", "API secret", true, true, "The secret of the same app"}};
  rules.supports_quote = false;
  rules.static_ip_note = "Register this machine's static public IP with HDFC Sky for API orders.";
  setup_steps = {"Log in at " + site + " with your HDFC Sky account and create an app.",
                 "Paste the callback address shown on this screen as the app's redirect (callback) URL.",
                 "Register this machine's static public IP for API orders if HDFC Sky asks for one.",
                 "Copy the app's API key and secret into the fields here, then save.",
                 "Click Log in: HDFC's page opens, you sign in there (password, OTP / PIN), and it sends you back "
                 "here."};
  has_stream = true;
  api_ = std::string(API);
  stream_origin_ = std::string(STREAM);
}

// ---------------------------------------------------------------- session pieces and login

std::string HdfcSky::_error(const Response& resp) const { return _err(resp); }

std::string HdfcSky::_key(const Account& acct) const {
  std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError("HDFC Sky: add your API key first");
  return key;
}

std::string HdfcSky::_cid(const Account& acct) const {
  std::string id = acct.creds.get("client_code");
  if (id.empty()) id = acct.client_code;
  if (id.empty()) id = kit::counted_text(hdfc::_claims(acct.creds.get("access_token")), "sub");
  id = to_upper(trim(id));
  if (id.empty()) throw BrokerError("HDFC Sky: log in first (no client id in today's session)");
  return id;
}

Json HdfcSky::_q(const Account& acct, const Json& extra) const {
  Json q = {{"api_key", _key(acct)}};
  q["client_id"] = _cid(acct);
  for (auto it = extra.begin(); it != extra.end(); ++it) q[it.key()] = it.value();
  return q;
}

awaitable<TextMap> HdfcSky::login(Account acct, Json params, Send send) const {
  const std::string token = request_token(params);
  const std::string s = secret(acct);
  Request req = access_request(acct, _key(acct), token, s);
  Response resp = co_await send(std::move(req));
  co_return session_of(resp);
}

// ---------------------------------------------------------------- profile and funds

std::optional<Request> HdfcSky::profile(const Account& acct) const {
  Headers h = _headers(acct);
  return with_query(kit::Req("GET", _api(acct) + "/user/trading_info").headers(h), _q(acct));
}

TextMap HdfcSky::parse_profile(const Response& resp) const {
  const Json& d = hdfc::_profile_data(body(resp));
  const std::string id = kit::counted_text(d, "client_id");
  if (!_ok(resp) || id.empty()) throw BrokerError("HDFC Sky: could not read your profile: " + _err(resp));
  return TextMap{{"client_code", to_upper(id)}, {"name", kit::counted_text(d, "name")}};
}

awaitable<TextMap> HdfcSky::fetch_profile(Account acct, Send send) const {
  Request req = *profile(acct);
  Response resp = co_await send(std::move(req));
  co_return parse_profile(resp);
}

Request HdfcSky::margin(const Account& acct) const {
  Headers h = _headers(acct);
  return with_query(kit::Req("GET", std::string(HOST) + "/oapi/v2/funds/view").headers(h),
                    _q(acct, Json{{"type", "all"}}));
}

// HDFC Sky sends its funds as rows of a label ("0") and an amount ("1").
static const kit::FundsFields& FUNDS_FIELDS =
    kit::declare_funds({.label = "HDFC Sky", .available = {"available margin"}, .used = {"margin used"}});

Funds HdfcSky::parse_margin(const Response& resp) const {
  const Json* rows = member(object_at(body(resp), "data"), "values");
  if (!_ok(resp) || !rows || !rows->is_array()) throw BrokerError("HDFC Sky: could not read funds: " + _err(resp));
  Funds f = kit::funds(FUNDS_FIELDS, kit::named_amounts(*rows, "0", "1"));
  if (!f.available) throw BrokerError("HDFC Sky: funds reply has no Available Margin row");
  return f;
}

// ---------------------------------------------------------------- orders

std::string HdfcSky::_token(const MasterRow& sym) {
  std::string token = trim(!sym.broker_token.empty() ? sym.broker_token : sym.exch_token);
  if (token.empty())
    throw BrokerError("HDFC Sky: no exchange token for " + (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol));
  return token;
}

std::string HdfcSky::_product(const Order& order) const {
  return product(order, "MIS", order.inst.type() == "EQ" ? "CNC" : "NRML");
}

namespace {
std::string exchange_of(const Instrument& inst) { return kit::exchange_entry(EXCH, inst.exch(), "HDFC Sky"); }
}  // namespace

Request HdfcSky::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const std::string tag = make_tag(order.tag);
  Json form = {{"exchange", exchange_of(order.inst)}};
  form["instrument_token"] = _token(sym);
  form["client_id"] = _cid(acct);
  form["order_type"] = "LIMIT";
  form["amo"] = false;
  form["price"] = kit::json_number(order.price);
  form["quantity"] = order.qty;
  form["disclosed_quantity"] = 0;
  form["validity"] = order.validity;
  form["product"] = _product(order);
  form["order_side"] = order.side == Side::buy ? "BUY" : "SELL";
  form["device"] = "WEB";
  form["trigger_price"] = 0;
  form["execution_type"] = "REGULAR";
  if (!tag.empty()) {
    form["tags"] = Json::array({tag});
    form["user_order_id"] = user_order_id(tag);
  }
  Headers h = _headers(acct);
  h.emplace_back("Content-Type", "application/json");
  return with_query(kit::Req("POST", _api(acct) + "/orders").headers(h).json(std::move(form)), _q(acct));
}

namespace {
std::optional<std::string> oms_id(const Response& resp) {
  return kit::given_text(object_at(body(resp), "data"), "oms_order_id");
}
}  // namespace

OrderAck HdfcSky::parse_place(const Response& resp) const {
  if (!_ok(resp)) return kit::ack_rejected(_err(resp));
  // Accepted without an order id, the order may be live: the engine looks
  // for it by its tag instead of sending it again.
  return kit::ack_accepted(oms_id(resp), label);
}

Request HdfcSky::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                        const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  Json form = {{"exchange", exchange_of(order.inst)}};
  form["instrument_token"] = _token(sym);
  form["client_id"] = _cid(acct);
  form["order_type"] = "LIMIT";
  form["price"] = kit::json_number(price);
  form["quantity"] = qty;
  form["disclosed_quantity"] = 0;
  form["validity"] = order.validity;
  form["product"] = _product(order);
  form["oms_order_id"] = broker_order_id;
  form["trigger_price"] = 0;
  form["execution_type"] = "REGULAR";
  Headers h = _headers(acct);
  h.emplace_back("Content-Type", "application/json");
  return with_query(kit::Req("PUT", _api(acct) + "/orders").headers(h).json(std::move(form)),
                    Json{{"api_key", _key(acct)}});
}

OrderAck HdfcSky::parse_modify(const Response& resp) const {
  if (!_ok(resp)) return kit::ack_rejected(_err(resp));
  return OrderAck{true, oms_id(resp), "", false};
}

// The id goes in as one path segment, so no id can change the path.
Request HdfcSky::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                        const MasterRow&) const {
  Headers h = _headers(acct);
  h.emplace_back("Content-Type", "application/json");
  return with_query(kit::Req("DELETE", _api(acct) + "/orders/" + kit::quote(broker_order_id, "")).headers(h),
                    _q(acct, Json{{"execution_type", "REGULAR"}}));
}

OrderAck HdfcSky::parse_cancel(const Response& resp) const { return HdfcSky::parse_modify(resp); }

Request HdfcSky::order_book(const Account& acct) const { return order_book_of(acct, "pending"); }

Request HdfcSky::order_book_of(const Account& acct, const std::string& kind) const {
  Headers h = _headers(acct);
  return with_query(kit::Req("GET", _api(acct) + "/orders").headers(h), _q(acct, Json{{"type", kind}}));
}

awaitable<std::vector<OrderState>> HdfcSky::fetch_order_book(Account acct, Send send) const {
  std::vector<OrderState> all;
  static const std::string KINDS[] = {"pending", "completed"};
  for (const std::string& kind : KINDS) {
    Request req = order_book_of(acct, kind);
    Response resp = co_await send(std::move(req));
    std::vector<OrderState> rows = parse_order_book(read_ok(resp, "order book"));
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  co_return all;
}

std::vector<OrderState> HdfcSky::parse_order_book(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError("HDFC Sky: could not read the order book: " + _err(resp));
  const Json& rows = kit::rows_at(object_at(body(resp), "data"), "orders", label, "order book");
  return kit::book(BOOK_FIELDS, rows, [](OrderState& s, const Json& r) {
    std::string why = kit::counted_text(r, "rejection_reason");
    if (iequals(why, "NONE")) why = kit::counted_text(r, "order_status_info");
    s.message = kit::StatusWords::message_for(s.status, std::move(why));
  });
}

// ---------------------------------------------------------------- positions

Request HdfcSky::positions(const Account& acct) const {
  Headers h = _headers(acct);
  return with_query(kit::Req("GET", _api(acct) + "/positions").headers(h), _q(acct, Json{{"type", "historical"}}));
}

std::vector<Position> HdfcSky::parse_positions(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError("HDFC Sky: could not read positions: " + _err(resp));
  return kit::positions(POSITION_FIELDS, kit::rows_at(body(resp), "data", label, "positions"));
}

// ---------------------------------------------------------------- symbol master

std::vector<std::string> HdfcSky::master_urls() const { return {std::string(MASTER)}; }

namespace {
// The master's text: the first member of a ZIP archive, or the download
// itself when it is no archive with members (an empty archive has none).
std::string master_text(const std::string& content) {
  if (!content.starts_with(std::string_view("PK\x03\x04", 4))) return content;
  return kit::unzip_first(content);
}
}  // namespace

namespace {
bool starts_with_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The option type makes a call or a put whatever the instrument's name
// says; without one, a future is named by its "FUT…", "IF" or "SF". A row
// without a name is passed over either way.
std::optional<kit::MasterKind> sky_kind(const kit::MasterCells& c) {
  if (c.kind.empty()) return std::nullopt;
  if (iequals(c.option, "CE")) return kit::MasterKind::call;
  if (iequals(c.option, "PE")) return kit::MasterKind::put;
  if (starts_with_fold(c.kind, "FUT") || iequals(c.kind, "IF") || iequals(c.kind, "SF")) return kit::MasterKind::future;
  return std::nullopt;
}

const kit::MasterFields MASTER_FIELDS = {
    .label = "HDFC Sky", .exchange = "exchange", .kind = "instrument_name", .option = "option_type",
    .underlying = "company_name", .expiry = "expiry", .strike = "strike", .symbol = "trading_symbol",
    .token = "exchange_token", .lot = "lot_size", .tick = "tick_size", .expiry_layout = "%d-%b-%Y",
    .tick_of = [](std::string_view s) { return dec(s); }, .exchange_cased = true, .kind_of = sky_kind};
}  // namespace

std::vector<MasterRow> HdfcSky::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER_FIELDS, master_text(content));
}

MasterRow HdfcSky::symbol_for(const Instrument& inst, const Master& master) const {
  if (!EXCH.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange(label, inst.exch()));
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (std::optional<MasterRow> row = from_exch_token(inst)) return std::move(*row);
  throw BrokerError(inst.label() + " is not in HDFC Sky's symbol list today and the alert has no exchange token");
}

std::vector<std::string> HdfcSky::position_names(const Instrument& inst, const std::optional<MasterRow>& row) const {
  return BrokerDriver::position_names(inst, row);
}

}  // namespace executor::brokers
