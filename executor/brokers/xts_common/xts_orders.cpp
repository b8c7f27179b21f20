// The XTS order calls (limit orders by exchange instrument id, tagged with
// the order's tag so that the engine can find an unconfirmed one in the
// book) and the reading of the day's order book.
#include <algorithm>

#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/xts_common/xts_common.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace xts_common;
using reader::member;
using reader::text_at;

namespace {

// XTS order status words, compared exactly after trimming; any other word
// is "pending".
const kit::StatusWords STATUS({{"Filled", BrokerStatus::complete},
                                 {"Cancelled", BrokerStatus::cancelled},
                                 {"Rejected", BrokerStatus::rejected},
                                 {"New", BrokerStatus::open},
                                 {"Replaced", BrokerStatus::open},
                                 {"PartiallyFilled", BrokerStatus::open},
                                 {"PendingNew", BrokerStatus::pending},
                                 {"PendingReplace", BrokerStatus::pending},
                                 {"PendingCancel", BrokerStatus::pending}},
                                kit::Case::exact);

// Every XTS broker's book row; the label is the driver's.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "XTS", .id = {"AppOrderID"}, .status = {"OrderStatus"},
                                                   .side = {"OrderSide"}, .qty = {"OrderQuantity"},
                                                   .filled = {"CumulativeQuantity"},
                                                   .avg_price = {"OrderAverageTradedPrice"}, .price = {"OrderPrice"},
                                                   .tag = {"OrderUniqueIdentifier"}, .symbol = {"TradingSymbol"},
                                                   .token = {"ExchangeInstrumentID"}, .message = {"CancelRejectReason"},
                                                   .statuses = &STATUS});

// A query value that can add no parameter of its own.
std::string query_value(std::string_view v) { return kit::quote(v, ""); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string XtsDriver::_segment(const Instrument& inst) const {
  return kit::exchange_entry(SEGMENT, inst.exch(), label);
}

std::int64_t XtsDriver::_instrument_id(const MasterRow& sym) const {
  const std::string& token = !sym.broker_token.empty() ? sym.broker_token : sym.exch_token;
  // 18 digits always fit a 64-bit integer.
  if (all_digits(token) && token.size() <= 18) return std::stoll(token);
  throw BrokerError(label + ": no exchange instrument id for " +
                    (sym.broker_symbol.empty() ? sym.inst_key : sym.broker_symbol));
}

std::string XtsDriver::_product(const Order& order) const {
  return product(order, "MIS", order.inst.type() == "EQ" ? "CNC" : "NRML");
}

Request XtsDriver::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Json b = {{"exchangeSegment", _segment(order.inst)}};
  b["exchangeInstrumentID"] = _instrument_id(sym);
  b["productType"] = _product(order);
  b["orderType"] = "LIMIT";
  b["orderSide"] = order.side == Side::buy ? "BUY" : "SELL";
  b["timeInForce"] = order.validity;
  b["disclosedQuantity"] = 0;
  b["orderQuantity"] = order.qty;
  b["limitPrice"] = kit::json_number(order.price);
  b["stopPrice"] = 0;
  // The broker's client names no source of its own for an order: it sends "".
  b["apiOrderSource"] = "";
  b["orderUniqueIdentifier"] = make_tag(order.tag);
  if (_dealer(acct)) b["clientID"] = _client_id(acct);
  std::string url = _url("/orders", &acct);
  return kit::Req("POST", std::move(url)).headers(_headers(acct)).json(std::move(b));
}

OrderAck XtsDriver::parse_place(const Response& resp) const {
  const Json& result = _result(resp);
  const Json* id = member(result, "AppOrderID");
  if (reader::blank(id)) return kit::ack_rejected(_err(resp));
  return kit::ack_ok(reader::text(*id));
}

awaitable<OrderAck> XtsDriver::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  return kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send),
                             [](const Response& resp) { return _ok(resp); });
}

Request XtsDriver::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                          const MasterRow&, std::int64_t qty, const Decimal& price) const {
  // The order id goes as the number the broker's client sends.
  if (!all_digits(broker_order_id) || broker_order_id.size() > 18)
    throw BrokerError(label + ": the order id " + cut_utf8(broker_order_id, 40) + " is not a number");
  Json b = {{"appOrderID", std::stoll(broker_order_id)}};
  b["modifiedProductType"] = _product(order);
  b["modifiedOrderType"] = "LIMIT";
  b["modifiedOrderQuantity"] = qty;
  b["modifiedDisclosedQuantity"] = 0;
  b["modifiedLimitPrice"] = kit::json_number(price);
  b["modifiedStopPrice"] = 0;
  b["modifiedTimeInForce"] = order.validity;
  b["orderUniqueIdentifier"] = make_tag(order.tag);
  if (_dealer(acct)) b["clientID"] = _client_id(acct);
  std::string url = _url("/orders", &acct);
  return kit::Req("PUT", std::move(url)).headers(_headers(acct)).json(std::move(b));
}

Request XtsDriver::cancel(const Account& acct, const std::string& broker_order_id, const Order& order,
                          const MasterRow&) const {
  std::string query = "/orders?appOrderID=" + query_value(broker_order_id) +
                      "&orderUniqueIdentifier=" + query_value(make_tag(order.tag));
  std::string url = _url(query + _dealer_query(acct, '&'), &acct);
  return kit::Req("DELETE", std::move(url)).headers(_headers(acct));
}

Request XtsDriver::order_book(const Account& acct) const {
  std::string url = _url("/orders" + _dealer_query(acct, '?'), &acct);
  return kit::Req("GET", std::move(url)).headers(_headers(acct));
}

const Json& XtsDriver::_rows(const Json& result, std::string_view what) const {
  static const Json none = Json::array();
  if (result.is_array()) return result;
  if (result.is_null()) return none;
  throw BrokerError(label + ": could not read " + std::string(what) + ": its result is no list");
}

std::vector<OrderState> XtsDriver::parse_order_book(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError(label + ": could not read the order book: " + _err(resp));
  kit::BookFields fields = BOOK_FIELDS;
  fields.label = label;
  return kit::book(fields, _rows(_result(resp), "the order book"));
}

MasterRow XtsDriver::symbol_for(const Instrument& inst, const Master& master) const {
  _segment(inst);
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (std::optional<MasterRow> row = from_exch_token(inst)) return std::move(*row);
  throw BrokerError(inst.label() + ": " + label + " orders by exchange token and the alert has none");
}

}  // namespace executor::brokers
