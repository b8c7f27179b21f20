// Orders on the order host; the order book, positions, funds and quotes on
// the API host; the portfolio websocket's messages.
#include <unordered_map>

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/quotes.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/brokers/upstox/upstox.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

namespace upstox {

Json _num(const Decimal& d) {
  if (d.is_finite() && d.compare(d.to_integral()) == 0) return d.to_int64();
  return d.to_double();
}

BrokerStatus _status(const Json* word) { return kit::oms_statuses()(word, "Upstox"); }

}  // namespace upstox

using namespace upstox;
using reader::member;
using reader::text_at;

namespace {

std::string hft(const Account& acct, std::string_view path) {
  return kit::address(acct, "Upstox", {HFT_SETTING, HFT}) + std::string(path);
}

// The exchange token is the tail of the row's instrument key, read by hand.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Upstox", .id = {"order_id"}, .status = {"status"},
                                                   .side = {"transaction_type"}, .qty = {"quantity"},
                                                   .filled = {"filled_quantity"}, .avg_price = {"average_price"},
                                                   .price = {"price"}, .tag = {"tag"},
                                                   .symbol = {"trading_symbol", "tradingsymbol"},
                                                   .message = {"status_message"}, .statuses = &kit::oms_statuses(),
                                                   .say = kit::Say::always});

const kit::PositionFields POSITION_FIELDS = {.label = "Upstox", .symbol = {"trading_symbol", "tradingsymbol"},
                                             .net = {"quantity"}, .avg_price = {"average_price"},
                                             .product = {"product"}, .pnl = {"pnl"}, .exch = {"exchange"}};

template <typename Rec>
void token_of_key(Rec& rec, const Json& row) { rec.exch_token = _token(member(row, "instrument_token")); }

// The rows of a read: `data` as a list; none when it is missing, null or
// empty. A map or a text there is no list of rows: the read fails rather
// than showing an empty book or rows made of the map's members.
const Json& rows_of(const Response& resp, const std::string& prefix) {
  if (!_ok(resp)) throw BrokerError(prefix + _err(resp));
  if (const Json* rows = kit::rows_or_none(body(resp), "data")) return *rows;
  throw BrokerError(prefix + "the reply's data is no list");
}

}  // namespace

// ---------------------------------------------------------------- orders

Request Upstox::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json b = Json::object();
  b["quantity"] = order.qty;
  b["product"] = product(order, "I", "D");
  b["validity"] = order.validity;
  b["price"] = _num(order.price);
  b["tag"] = make_tag(order.tag);
  b["instrument_token"] = _instrument_key(sym);
  b["order_type"] = "LIMIT";
  b["transaction_type"] = order.side == Side::buy ? "BUY" : "SELL";
  b["disclosed_quantity"] = 0;
  b["trigger_price"] = 0;
  b["is_amo"] = false;
  return kit::Req("POST", hft(acct, "/order/place")).headers(_headers(acct, true)).json(std::move(b));
}

Request Upstox::modify(const Account& acct, const std::string& broker_order_id, const Order& order, const MasterRow&,
                       std::int64_t qty, const Decimal& price) const {
  Json b = Json::object();
  b["quantity"] = qty;
  b["validity"] = order.validity;
  b["price"] = _num(price);
  b["order_id"] = broker_order_id;
  b["order_type"] = "LIMIT";
  b["disclosed_quantity"] = 0;
  b["trigger_price"] = 0;
  return kit::Req("PUT", hft(acct, "/order/modify")).headers(_headers(acct, true)).json(std::move(b));
}

Request Upstox::cancel(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&) const {
  return kit::Req("DELETE", hft(acct, "/order/cancel")).headers(_headers(acct)).param("order_id", broker_order_id);
}

OrderAck Upstox::parse_place(const Response& resp) const {
  // A placement names its order in "order_ids" (a list of one, the order
  // not being sliced); a change or a cancellation in "order_id".
  const Json& data = reader::member_or_null(body(resp), "data");
  const Json* id = nullptr;
  if (data.is_object()) {
    const Json& ids = reader::member_or_null(data, "order_ids");
    id = ids.is_array() && !ids.empty() ? &ids.front() : member(data, "order_id");
  }
  if (_ok(resp) && reader::counts(id) && reader::text(*id) != "0") return kit::ack_ok(reader::text(*id));
  return kit::ack_rejected(_err(resp));
}

awaitable<OrderAck> Upstox::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  // An accepted placement that names no order may be live at the exchange:
  // it is lost, for the engine to find by its tag, never refused and sent
  // again.
  auto placing = kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send), _ok);
  co_return co_await std::move(placing);
}

// ---------------------------------------------------------------- order book

Request Upstox::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/order/retrieve-all")).headers(_headers(acct));
}

std::vector<OrderState> Upstox::parse_order_book(const Response& resp) const {
  return kit::book(BOOK_FIELDS, rows_of(resp, "Upstox order book: "), token_of_key<OrderState>);
}

// ---------------------------------------------------------------- positions and funds

Request Upstox::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/portfolio/short-term-positions")).headers(_headers(acct));
}

std::vector<Position> Upstox::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, rows_of(resp, "Upstox positions: "), token_of_key<Position>);
}

Request Upstox::margin(const Account& acct) const {
  return kit::Req("GET", api(acct, "/user/get-funds-and-margin")).headers(_headers(acct));
}

static const kit::FundsFields& FUNDS_FIELDS =
    kit::declare_funds({.label = "Upstox", .available = {"available_margin"}, .used = {"used_margin"}});

Funds Upstox::parse_margin(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError("Upstox funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, reader::object_at(reader::object_at(body(resp), "data"), "equity"));
}

// ---------------------------------------------------------------- quotes

std::optional<Request> Upstox::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  if (rows.empty()) return std::nullopt;
  std::string keys;
  for (const MasterRow& r : rows) {
    if (!keys.empty()) keys += ',';
    keys += _instrument_key(r);
  }
  return kit::Req("GET", api(acct, "/market-quote/quotes"))
      .headers(_headers(acct))
      .param("instrument_key", keys)
      .build();
}

std::map<std::string, Quote> Upstox::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  std::map<std::string, Quote> out;
  const Json& data = reader::member_or_null(body(resp), "data");
  if (!_ok(resp) || !data.is_object()) return out;
  std::unordered_map<std::string, const Json*> by_token;
  for (const auto& [name, q] : data.items())
    if (q.is_object()) by_token.emplace(text_at(q, "instrument_token"), &q);
  for (const MasterRow& row : rows) {
    const Json* q = nullptr;
    if (auto it = by_token.find(row.broker_token); it != by_token.end()) q = it->second;
    if (!q) {
      const std::string segment = row.broker_token.substr(0, row.broker_token.find('|'));
      q = member(data, segment + ":" + row.broker_symbol);
    }
    if (!q || !q->is_object() || q->empty()) continue;
    out[row.inst_key] = kit::depth_quote(reader::object_at(*q, "depth"), kit::dec_at(*q, "last_price"), row);
  }
  return out;
}

// ---------------------------------------------------------------- order stream

std::optional<StreamSpec> Upstox::stream_spec(const Account& acct) const {
  std::optional<StreamSpec> spec =
      kit::bearer_stream(acct, label, {STREAM_SETTING, STREAM}, acct.creds.get("access_token"));
  if (spec) spec->headers.emplace_back("Accept", "application/json");
  return spec;
}

std::string Upstox::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  if (kit::keepalive(text)) return "heartbeat";
  const Json msg = loads_or_discarded(text);
  if (msg.is_discarded() || !msg.is_object()) return "other";
  const std::string kind = to_lower(reader::text_of(msg, {"update_type", "type"}));
  if (kind == "position" || kind == "holding") return "other";
  if (kind == "heartbeat" || kind == "ping" || kind == "pong") return "heartbeat";
  if (to_lower(text_at(msg, "status")) == "error") {
    const Json* why = reader::first_of(msg, {"errors", "message"}, reader::Present::counting);
    const std::string said = to_lower(why ? why->dump() : std::string());
    return kit::holds_any(said, {"token", "udapi100050"}) ? "auth_failed" : "other";
  }
  return "order";
}

}  // namespace executor::brokers
