// Sahi's order book and positions, read back from paise into rupees, and its
// order-update websocket: the bearer token on the upgrade, and each message
// classed as order news, a refused login or a sign of life.
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/sahi/sahi.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace sahi;
using reader::blank;
using reader::member;
using reader::text_at;

namespace {

const std::string LABEL = "Sahi";

// Sahi's order status words, trimmed and in any case; any other is
// "pending". "partialfilled" is an order that ended part filled, while
// "openpartial" is still working.
const kit::StatusWords STATUS = {{"open", BrokerStatus::open},
                                 {"openpartial", BrokerStatus::open},
                                 {"awaitingtrigger", BrokerStatus::open},
                                 {"completed", BrokerStatus::complete},
                                 {"partialfilled", BrokerStatus::cancelled},
                                 {"cancelled", BrokerStatus::cancelled},
                                 {"rejected", BrokerStatus::rejected}};

const kit::SideWords SIDE = {{"B", Side::buy}, {"S", Side::sell}};

// Prices are in paise.
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Sahi", .id = {"order_id"}, .status = {"status"},
                                                   .side = {"txn_type"}, .qty = {"qty"}, .filled = {"filled_qty"},
                                                   .avg_price = {"avg_price", {}, kit::As::paise},
                                                   .price = {"price", {}, kit::As::paise}, .symbol = {"symbol"},
                                                   .message = {"rejection_reason"}, .statuses = &STATUS,
                                                   .sides = &SIDE, .skip_without_id = true});

// The list under `key` of a 200 reply, or the read's refusal.
const Json& listed(const Response& resp, std::string_view key, std::string_view what) {
  const Json* rows = member(body(resp), key);
  if (resp.status != 200 || !rows || !rows->is_array())
    throw BrokerError("Sahi: could not read " + std::string(what) + ": " + _err(resp));
  return *rows;
}

bool given(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return !blank(v) && !reader::text(*v).empty();
}

}  // namespace

Request Sahi::order_book(const Account& acct) const {
  return kit::Req("GET", api(acct, "/orders")).headers(_headers(acct));
}

std::vector<OrderState> Sahi::parse_order_book(const Response& resp) const {
  return kit::book(BOOK_FIELDS, listed(resp, "orders", "the order book"));
}

Request Sahi::positions(const Account& acct) const {
  return kit::Req("GET", api(acct, "/positions")).headers(_headers(acct));
}

// Amounts in paise; an average of 0 is none, a profit of 0 is flat.
static const kit::PositionFields POSITION_FIELDS = {
    .label = "Sahi", .symbol = {"symbol"}, .net = {"net_qty"}, .avg_price = {"net_avg_price", {}, kit::As::paise_price},
    .product = {"product"}, .pnl = {"realised_pnl", {}, kit::As::paise}, .exch = {"exchange_segment"},
    .needs_symbol = true};

std::vector<Position> Sahi::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, listed(resp, "positions", "positions"));
}

// ---------------------------------------------------------------- order stream

std::optional<StreamSpec> Sahi::stream_spec(const Account& acct) const {
  return kit::bearer_stream(acct, label, {WS_SETTING, WS}, trim(acct.creds.get("access_token")));
}

std::string Sahi::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  if (!message) return "heartbeat";
  // Bytes that are no valid UTF-8 fail to parse as JSON, as they should.
  const Json msg = std::visit([](const auto& m) { return loads_or_discarded(std::string_view(reinterpret_cast<const char*>(m.data()), m.size())); }, *message);
  if (!msg.is_object()) return "heartbeat";
  if (given(msg, "order_id")) return "order";
  const std::string code = to_upper(text_at(msg, "code"));
  return code == "UNAUTHORIZED" || code == "FORBIDDEN" ? "auth_failed" : "heartbeat";
}

}  // namespace executor::brokers
