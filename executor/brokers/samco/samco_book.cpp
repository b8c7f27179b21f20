// Samco's order book and net positions. Samco answers an empty book without
// its list, so a reply without one is an empty book only when it says so.
#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/samco/samco.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace samco;
using reader::member;
using reader::text_at;

namespace {

const std::string LABEL = "Samco";

// Samco's order status words, trimmed and in any case; any other is
// "pending". Samco's "pending" is an order working at the exchange.
const kit::StatusWords STATUS = {{"complete", BrokerStatus::complete},   {"executed", BrokerStatus::complete},
                                 {"cancelled", BrokerStatus::cancelled}, {"canceled", BrokerStatus::cancelled},
                                 {"rejected", BrokerStatus::rejected},   {"open", BrokerStatus::open},
                                 {"pending", BrokerStatus::open},        {"trigger pending", BrokerStatus::open},
                                 {"modified", BrokerStatus::open}};

std::string api(const Account& acct, std::string_view path) {
  return kit::address(acct, "Samco", {API_SETTING, API}) + std::string(path);
}

bool given(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return !reader::blank(v) && !reader::text(*v).empty();
}

// The rows under `key`; none when the reply says there is nothing to list;
// else the read's refusal.
const Json& rows_of(const Response& resp, std::string_view key, std::string_view what) {
  static const Json none = Json::array();
  const Json* rows = member(body(resp), key);
  if (rows && rows->is_array()) return *rows;
  if (_empty(resp)) return none;
  throw BrokerError("Samco: could not read " + std::string(what) + ": " + _err(resp));
}

// A text member, with Samco's "--" placeholder (its book writes it for an
// order with no remark or no rejection) read as nothing.
std::string text_or_none(const Json& row, std::string_view key) {
  std::string text = text_at(row, key);
  return trim_view(text) == "--" ? std::string() : text;
}

std::optional<std::string> token_of(const Json& row) {
  std::string symbol = text_at(row, "symbol");
  symbol.resize(std::min(symbol.size(), symbol.find('_')));
  return symbol.empty() ? std::nullopt : std::optional(symbol);
}

OrderState state_of(const Json& r) {
  OrderState s;
  s.broker_order_id = text_at(r, "orderNumber");
  s.status = STATUS(given(r, "orderStatus") ? text_at(r, "orderStatus") : text_at(r, "status"), LABEL);
  // The book Samco publishes names the order's quantity "totalQuanity"
  // (sic) and sends no "quantity": an open order must not read as empty.
  s.qty = _int(reader::first_of(r, {"quantity", "totalQuantity", "totalQuanity"}));
  s.filled_qty = _int(member(r, "filledQuantity"));
  s.avg_price = kit::price_at(r, "averagePrice");
  s.price = kit::dec_at(r, "orderPrice");
  s.side = to_upper(trim(text_at(r, "transactionType"))) == "BUY" ? Side::buy : Side::sell;
  s.tag = text_or_none(r, "orderRemarks");
  s.symbol = text_at(r, "tradingSymbol");
  s.exch_token = token_of(r);
  s.message = kit::StatusWords::message_for(s.status, text_or_none(r, "rejectionReason"));
  return s;
}

Position position_of(const Json& r) {
  Position p;
  p.symbol = text_at(r, "tradingSymbol");
  p.net_qty = _int(member(r, "netQuantity"));
  p.avg_price = kit::price_at(r, "averagePrice");
  p.product = text_at(r, "productCode");
  const auto realized = kit::dec_at(r, "realizedGainAndLoss"), unrealized = kit::dec_at(r, "unrealizedGainAndLoss");
  if (realized || unrealized) p.pnl = realized.value_or(Decimal(0)) + unrealized.value_or(Decimal(0));
  p.exch = text_at(r, "exchange");
  return p;
}

}  // namespace

Request Samco::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/order/orderBook")).headers(_headers(acct));
}

std::vector<OrderState> Samco::parse_order_book(const Response& resp) const {
  return kit::read_some_rows<OrderState>(rows_of(resp, "orderBookDetails", "the order book"),
                                         [](const Json& r) -> std::optional<OrderState> {
                                           if (!given(r, "orderNumber")) return std::nullopt;
                                           return state_of(r);
                                         });
}

Request Samco::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/position/getPositions")).headers(_headers(acct)).param("positionType", "NET");
}

std::vector<Position> Samco::parse_positions(const Response& resp) const {
  return kit::read_some_rows<Position>(rows_of(resp, "positionDetails", "positions"),
                                       [](const Json& r) -> std::optional<Position> {
                                         if (!given(r, "tradingSymbol")) return std::nullopt;
                                         return position_of(r);
                                       });
}

}  // namespace executor::brokers
