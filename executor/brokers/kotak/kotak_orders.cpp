// The Kotak Neo driver's calls on the account server: orders as "jData"
// form posts, the order book and positions, funds and quotes.
#include <cmath>
#include <unordered_map>

#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/read_rules.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/brokers/kotak/kotak.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace kotak;
using reader::member;

namespace {

// The status words are the common order system's; the side is "B" or "S".
const kit::SideWords SIDE = {{"B", Side::buy}, {"S", Side::sell}};
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Kotak Neo", .id = {"nOrdNo"}, .status = {"ordSt"},
                                                   .side = {"trnsTp"}, .qty = {"qty"}, .filled = {"fldQty"},
                                                   .avg_price = {"avgPrc"}, .price = {"prc"}, .tag = {"ig", "tag"},
                                                   .symbol = {"trdSym"}, .token = {"tok"}, .message = {"rejRsn"},
                                                   .statuses = &kit::oms_statuses(), .sides = &SIDE});

// Net quantities are the day's and the carried buys less the sells; the
// average price is the side's amounts over its quantity.
const kit::PositionFields POSITION_FIELDS = {
    .label = "Kotak Neo", .symbol = {"trdSym"}, .product = {"prod"}, .token = {"tok"}, .exch = {"exSeg"},
    .bought = {"flBuyQty"}, .bought_carried = {"cfBuyQty"}, .sold = {"flSellQty"}, .sold_carried = {"cfSellQty"},
    .bought_value = {"buyAmt"}, .bought_carried_value = {"cfBuyAmt"}, .sold_value = {"sellAmt"},
    .sold_carried_value = {"cfSellAmt"}, .exchanges = &EXCH_OF};

bool no_rows_refusal(const std::string& why) { return kit::holds_any(to_lower(why), {"no data", "no record"}); }

}  // namespace

// ---------------------------------------------------------------- orders

Request Kotak::_trade(const Account& acct, std::string_view method, std::string_view path,
                      const std::optional<Json>& jdata) {
  const Session s = _session(acct);
  kit::Req r(std::string(method), s.base + std::string(path));
  r.header("accept", "application/json")
      .header("Auth", s.token)
      .header("Sid", s.sid)
      .header("neo-fin-key", _fin_key(acct))
      .header("Content-Type", "application/x-www-form-urlencoded");
  if (jdata) r.form("jData", dumps(*jdata));
  return r;
}

// The broker's newest client sends the app's token in "Authorization" beside
// "Auth" and "Sid" on every order call; its Place Order page asks for
// "neo-fin-key": both go.
Request Kotak::_order_call(const Account& acct, std::string_view path, Json jdata) {
  jdata["os"] = "NEOTRADEAPI";
  Request r = _trade(acct, "POST", path, jdata);
  const std::string key = trim(acct.creds.get("api_key"));
  if (key.empty()) throw BrokerError("Kotak Neo: add your Neo API access token first");
  r.headers.emplace_back("Authorization", key);
  return r;
}

std::string Kotak::_seg(const Order& order) {
  return kit::exchange_entry(SEG, order.inst.exch(), "Kotak Neo");
}

std::string Kotak::_product(const Order& order) const {
  return product(order, "MIS", order.inst.type() == "EQ" ? "CNC" : "NRML");
}

Request Kotak::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const std::string es = _seg(order);
  Json body = object_of("am", "NO", "dq", "0", "es", es, "mp", "0", "pc", _product(order), "pr",
                        kit::price_text(order.price), "pt", "L", "qt", std::to_string(order.qty), "rt", order.validity,
                        "tp", "0", "ts", sym.broker_symbol, "tt", order.side == Side::buy ? "B" : "S", "ig",
                        make_tag(order.tag));
  return _order_call(acct, PLACE_PATH, std::move(body));
}

Request Kotak::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                      const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  const std::string es = _seg(order);
  Json body = object_of("am", "NO", "dq", "0", "es", es, "mp", "0", "pc", _product(order), "pr",
                        kit::price_text(price), "pt", "L", "qt", std::to_string(qty), "tp", "0", "ts",
                        sym.broker_symbol, "tt", order.side == Side::buy ? "B" : "S", "vd", order.validity, "no",
                        broker_order_id);
  return _order_call(acct, MODIFY_PATH, std::move(body));
}

Request Kotak::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                      const MasterRow&) const {
  return _order_call(acct, CANCEL_PATH, object_of("am", "NO", "on", broker_order_id));
}

OrderAck Kotak::_ack(const Response& resp, bool need_id) const {
  const Json& b = body(resp);
  const std::optional<std::string> id = kit::id_text(member(b, "nOrdNo"));
  if (!kit::reply_is(resp, {200, 201}, "stat", "ok")) return kit::ack_rejected(_err(resp));
  if (id) return kit::ack_ok(*id);
  // A placement Kotak took without naming it may be live: the engine looks
  // for it by its tag instead of sending it again.
  if (need_id) return kit::ack_accepted(std::nullopt, label, kit::NoId::lost);
  return OrderAck{true, std::nullopt, "", false};
}

OrderAck Kotak::parse_place(const Response& resp) const { return _ack(resp, true); }
OrderAck Kotak::parse_modify(const Response& resp) const { return _ack(resp, false); }
OrderAck Kotak::parse_cancel(const Response& resp) const { return _ack(resp, false); }

// ---------------------------------------------------------------- book and positions

const Json& Kotak::_rows(const Response& resp, std::string_view what, Json& parsed) {
  kit::ReadRule rule;
  rule.field = "stat";
  rule.word = "ok";
  rule.rule = kit::Case::fold;
  rule.only_200 = true;
  rule.reason = [](const Response& r) { return _err(r); };
  kit::ReadExtras extras;
  extras.empty_when = no_rows_refusal;
  extras.rows_without_field = "data";
  const Json* data = member(kit::read_success(resp, "Kotak Neo", what, rule, extras), "data");
  if (data && data->is_array()) return *data;
  parsed = Json::array();
  if (data && data->is_string()) {
    Json rows = loads_or_discarded(data->get_ref<const std::string&>());
    if (rows.is_array()) parsed = std::move(rows);
  }
  return parsed;
}

Request Kotak::order_book(const Account& acct) const { return _trade(acct, "GET", ORDERS_PATH); }

std::vector<OrderState> Kotak::parse_order_book(const Response& resp) const {
  Json parsed;
  return kit::book(BOOK_FIELDS, _rows(resp, "order book", parsed));
}

Request Kotak::positions(const Account& acct) const { return _trade(acct, "GET", POSITIONS_PATH); }

std::vector<Position> Kotak::parse_positions(const Response& resp) const {
  Json parsed;
  return kit::positions(POSITION_FIELDS, _rows(resp, "positions", parsed));
}

// ---------------------------------------------------------------- funds and quotes

Request Kotak::margin(const Account& acct) const {
  return _trade(acct, "POST", LIMITS_PATH, object_of("seg", "ALL", "exch", "ALL", "prod", "ALL"));
}

static const kit::FundsFields& FUNDS_FIELDS = kit::declare_funds({.label = "Kotak Neo", .available = {"Net"}, .used = {"MarginUsed"}});

Funds Kotak::parse_margin(const Response& resp) const {
  const Json& b = body(resp);
  if (resp.status != 200 || kit::field_is(b, "stat", "not_ok", kit::Case::fold, "Ok") || reader::blank(member(b, "Net")))
    throw BrokerError("Kotak Neo funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, b);
}

namespace {
// The token a quote asks by: Kotak's own, else the exchange's.
const std::string& quote_token(const MasterRow& row) {
  return row.broker_token.empty() ? row.exch_token : row.broker_token;
}
}  // namespace

std::optional<Request> Kotak::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  const std::string base = _session(acct).base;
  const std::string key = trim(acct.creds.get("api_key"));
  std::string symbols;
  for (const MasterRow& row : rows) {
    auto seg = SEG.find(std::string_view(row.inst_key).substr(0, row.inst_key.find('|')));
    if (quote_token(row).empty() || seg == SEG.end()) return std::nullopt;
    // Only the token is encoded: "|" and "," are the path's own separators.
    if (!symbols.empty()) symbols += ',';
    symbols += seg->second + "|" + kit::quote(quote_token(row), "");
  }
  if (symbols.empty() || key.empty()) return std::nullopt;
  std::string path(QUOTES_PATH);
  path.replace(path.find("{symbols}"), 9, symbols);
  return kit::Req("GET", base + path).header("Authorization", key).header("Content-Type", "application/json").build();
}

std::map<std::string, Quote> Kotak::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  const Json* list = resp.json && resp.json->is_array() ? &*resp.json : member(body(resp), "data");
  std::unordered_map<std::string, const Json*> by_token;
  if (list && list->is_array())
    for (const Json& item : *list)
      if (item.is_object()) by_token[reader::text_or_empty(member(item, "exchange_token"))] = &item;
  std::map<std::string, Quote> out;
  for (const MasterRow& row : rows) {
    auto it = by_token.find(quote_token(row));
    if (it == by_token.end() || it->second->empty()) continue;
    const Json& item = *it->second;
    const Json& depth = reader::object_at(item, "depth");
    Quote q;
    q.bid = kit::price_at(reader::first_object(reader::list_at(depth, "buy")), "price");
    q.ask = kit::price_at(reader::first_object(reader::list_at(depth, "sell")), "price");
    q.ltp = kit::dec_at(item, "ltp");
    q.tick = row.tick.value_or(Decimal("0.05"));
    out[row.inst_key] = q;
  }
  return out;
}

}  // namespace executor::brokers
