#include "executor/brokers/paper/paper.h"

#include <algorithm>

#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace {

using reader::text_at;

std::optional<Decimal> dec_at(const Json& m, std::string_view key) {
  const Json* v = reader::member(m, key);
  return v ? dec(*v) : std::nullopt;
}

// The reply's list under `key`, read in place (a book of a thousand orders
// is not copied to be read); anything else reads as empty.
const Json& list_of(const Response& resp, std::string_view key) {
  static const Json empty = Json::array();
  const Json& b = body(resp);
  auto it = b.find(key);
  return it == b.end() || !it->is_array() ? empty : *it;
}

// One exchange request of `acct`, with its JSON body when it has one.
Request build(const Headers& h, std::string method, std::string url, std::optional<Json> json = std::nullopt) {
  kit::Req r(std::move(method), std::move(url));
  r.headers(h);
  if (json) r.json(std::move(*json));
  return std::move(r).build();
}

}  // namespace

Paper::Paper() {
  name = "paper";
  paper = true;
  label = "Paper (simulated)";
  login_kind = "none";
  rules.tag_max = 40;
  rules.tag_charset = "alnum_dash";
  rules.orders_per_sec = 50;
  has_stream = false;  // fills happen in the paper exchange; there is no order-update stream
}

void paper::register_drivers(Registrar& r) { r.add<Paper>("Paper"); }

Headers Paper::_h(const Account& acct) const { return {{"X-Paper-Account", acct.account_ref}}; }

Request Paper::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  return build(_h(acct), "POST", "paper://place",
               Json{{"inst_key", order.inst.key()},
                 {"symbol", sym.broker_symbol},
                 {"side", text(order.side)},
                 {"qty", order.qty},
                 {"price", dec_str(order.price)},
                 {"tag", order.tag}});
}

OrderAck Paper::parse_place(const Response& resp) const {
  Json b = body(resp);
  OrderAck ack;
  if (resp.status == 200) {
    ack.ok = true;
    const Json* id = reader::member(b, "order_id");
    if (id && !id->is_null()) ack.broker_order_id = reader::text(*id);
    return ack;
  }
  const Json* message = reader::member(b, "message");
  ack.message = reader::counts(message) ? reader::text(*message) : "paper error";
  return ack;
}

Request Paper::modify(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&,
                      std::int64_t qty, const Decimal& price) const {
  return build(_h(acct), "PUT", "paper://modify/" + broker_order_id, Json{{"qty", qty}, {"price", dec_str(price)}});
}

Request Paper::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                      const MasterRow&) const {
  return build(_h(acct), "DELETE", "paper://cancel/" + broker_order_id);
}

Request Paper::order_book(const Account& acct) const { return build(_h(acct), "GET", "paper://orders"); }

namespace {
// The exchange writes the order book's own words; any other is a broken record.
const kit::StatusWords STATUS = {{{"open", BrokerStatus::open},
                                  {"pending", BrokerStatus::pending},
                                  {"complete", BrokerStatus::complete},
                                  {"cancelled", BrokerStatus::cancelled},
                                  {"rejected", BrokerStatus::rejected}},
                                 kit::Case::exact,
                                 kit::Unknown::refuse};
const kit::SideWords SIDE;
}  // namespace

std::vector<OrderState> Paper::parse_order_book(const Response& resp) const {
  return kit::read_rows<OrderState>(list_of(resp, "orders"), [this](const Json& o) {
    OrderState s;
    s.broker_order_id = text_at(o, "id");
    s.status = STATUS(reader::member(o, "status"), label);
    s.qty = reader::to_int(reader::member(o, "qty"));
    s.filled_qty = reader::to_int(reader::member(o, "filled"));
    s.avg_price = dec_at(o, "avg");
    s.price = dec_at(o, "price");
    s.side = kit::row_side(SIDE, text_at(o, "side"), label, s.broker_order_id);
    s.tag = text_at(o, "tag");
    s.symbol = text_at(o, "symbol");
    return s;
  });
}

std::optional<Request> Paper::order_book_since(const Account& acct, const std::string& mark) const {
  // The exchange's marks are digits and one dot; anything else asks for the whole book.
  const bool plain = std::all_of(mark.begin(), mark.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return build(_h(acct), "GET", "paper://orders?since=" + (plain ? mark : std::string()));
}

BookChanges Paper::parse_order_book_since(const Response& resp) const {
  BookChanges changes;
  changes.orders = parse_order_book(resp);
  const Json& b = body(resp);
  const Json* mark = reader::member(b, "mark");
  changes.mark = mark && mark->is_string() ? mark->get<std::string>() : "";
  const Json* whole = reader::member(b, "whole");
  // Only an answer that says it holds just the changes is merged.
  changes.whole = !(whole && whole->is_boolean() && !whole->get<bool>()) || changes.mark.empty();
  return changes;
}

Request Paper::positions(const Account& acct) const {
  return build(_h(acct), "GET", "paper://positions");
}

std::vector<Position> Paper::parse_positions(const Response& resp) const {
  std::vector<Position> out;
  for (const Json& p : list_of(resp, "positions")) {
    if (!p.is_object()) continue;
    Position pos;
    pos.symbol = text_at(p, "inst_key");
    pos.net_qty = reader::to_int(reader::member(p, "qty"));
    pos.avg_price = dec_at(p, "avg");
    pos.product = "NRML";
    out.push_back(std::move(pos));
  }
  return out;
}

Request Paper::margin(const Account& acct) const { return build(_h(acct), "GET", "paper://margin"); }

Funds Paper::parse_margin(const Response& resp) const {
  Funds f;
  f.available = dec_at(body(resp), "available");
  return f;
}

std::optional<Request> Paper::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  Json keys = Json::array();
  for (const auto& r : rows) keys.push_back(r.inst_key);
  return build(_h(acct), "POST", "paper://quote", std::move(keys));
}

std::map<std::string, Quote> Paper::parse_quote(const Response& resp, const std::vector<MasterRow>&) const {
  std::map<std::string, Quote> out;
  const Json b = body(resp);
  const Json* quotes = reader::member(b, "quotes");
  if (!quotes || !quotes->is_object()) return out;
  for (const auto& [key, e] : quotes->items()) {
    Quote q;
    q.bid = dec_at(e, "bid");
    q.ask = dec_at(e, "ask");
    q.ltp = dec_at(e, "ltp");
    q.src = "paper";
    out[key] = std::move(q);
  }
  return out;
}

MasterRow Paper::symbol_for(const Instrument& inst, const Master&) const {
  MasterRow row;
  row.inst_key = inst.key();
  row.broker_symbol = inst.label();
  row.exch_token = inst.exch_token().value_or("");
  return row;
}

}  // namespace executor::brokers
