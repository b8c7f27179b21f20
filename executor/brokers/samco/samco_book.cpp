// Samco's order book and net positions. Samco answers an empty book without
// its list, so a reply without one is an empty book only when it says so.
#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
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

// The book Samco publishes names the order's quantity "totalQuanity" (sic)
// and sends no "quantity": an open order must not read as empty. The tag,
// the message and the token are read by hand.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Samco", .id = {"orderNumber"},
                                                   .status = {"orderStatus", "status"}, .side = {"transactionType"},
                                                   .qty = {"quantity", "totalQuantity"}, .filled = {"filledQuantity"},
                                                   .avg_price = {"averagePrice"}, .price = {"orderPrice"},
                                                   .symbol = {"tradingSymbol"}, .statuses = &STATUS,
                                                   .skip_without_id = true});

void more_of_order(OrderState& s, const Json& r) {
  if (s.qty == 0 && !given(r, "quantity") && !given(r, "totalQuantity"))
    s.qty = kit::quantity_of(r, kit::Field{"totalQuanity"}, LABEL);
  s.tag = text_or_none(r, "orderRemarks");
  std::string symbol = text_at(r, "symbol");
  symbol.resize(std::min(symbol.size(), symbol.find('_')));
  if (!symbol.empty()) s.exch_token = std::move(symbol);
  s.message = kit::StatusWords::message_for(s.status, text_or_none(r, "rejectionReason"));
}

const kit::PositionFields POSITION_FIELDS = {.label = "Samco", .symbol = {"tradingSymbol"}, .net = {"netQuantity"},
                                             .avg_price = {"averagePrice", {}, kit::As::price},
                                             .product = {"productCode"}, .pnl = {"realizedGainAndLoss"},
                                             .unrealised = {"unrealizedGainAndLoss"}, .exch = {"exchange"},
                                             .needs_symbol = true};

}  // namespace

Request Samco::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/order/orderBook")).headers(_headers(acct));
}

std::vector<OrderState> Samco::parse_order_book(const Response& resp) const {
  return kit::book(BOOK_FIELDS, rows_of(resp, "orderBookDetails", "the order book"), more_of_order);
}

Request Samco::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/position/getPositions")).headers(_headers(acct)).param("positionType", "NET");
}

std::vector<Position> Samco::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, rows_of(resp, "positionDetails", "positions"));
}

}  // namespace executor::brokers
