// The XTS reads beside the order book (the day's positions, the account's
// margin) and the socket.io order stream: where it is and what each of its
// events means for the order sync.
#include <algorithm>

#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/brokers/xts_common/xts_common.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace xts_common;
using reader::member;
using reader::text_at;

namespace {

constexpr std::string_view LABEL = "XTS";

bool reads_as_number(const Json* v) {
  auto d = v ? dec(*v) : std::nullopt;
  return d && d->is_finite();
}

// The net quantity of a position row, and whether it came from the open
// quantities (the only rows whose value sums the average is worked from).
// Some servers send neither `Quantity` nor open quantities but the net as
// `NetPosition`: such a position must never read as flat.
struct Net {
  std::int64_t qty = 0;
  bool from_open = true;
};
Net net_of(const Json& r, std::int64_t buy, std::int64_t sell) {
  const Json* quantity = member(r, "Quantity");
  const bool open_given = !reader::blank(member(r, "OpenBuyQuantity")) || !reader::blank(member(r, "OpenSellQuantity"));
  if (reads_as_number(quantity)) return {kit::quantity_at(r, "Quantity", LABEL), open_given};
  if (!open_given && reads_as_number(member(r, "NetPosition")))
    return {kit::quantity_at(r, "NetPosition", LABEL), false};
  return {buy - sell, true};
}

std::optional<Decimal> average_of(const Json& r, const Net& net, std::int64_t buy, std::int64_t sell) {
  if (!net.from_open) {
    // Without open quantities the server states the averages itself.
    if (net.qty == 0) return std::nullopt;
    return kit::decimal_of(r, {net.qty > 0 ? "BuyAveragePrice" : "SellAveragePrice"}, kit::As::price);
  }
  const auto buy_sum = kit::decimal_of(r, {"SumOfTradedQuantityAndActualPriceBuy"});
  const auto sell_sum = kit::decimal_of(r, {"SumOfTradedQuantityAndActualPriceSell"});
  if (net.qty > 0 && buy != 0 && buy_sum) return *buy_sum / Decimal(buy);
  if (net.qty < 0 && sell != 0 && sell_sum) return *sell_sum / Decimal(sell);
  return std::nullopt;
}

// A stream message that carries nothing: none, empty, or the JSON text of
// an empty list, an empty map or null (how non-text arguments arrive).
bool empty_message(const StreamMessage& m) {
  if (!m) return true;
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*m)) return bytes->empty();
  const std::string& text = std::get<std::string>(*m);
  return text.empty() || text == "[]" || text == "{}" || text == "null";
}

// The scheme and authority of an address ("https", "host:port"); an empty
// authority when it has none.
std::pair<std::string, std::string> scheme_and_authority(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return {to_lower(url.substr(0, sep)), std::string(rest)};
}

}  // namespace

Request XtsDriver::positions(const Account& acct) const {
  std::string url = _url("/portfolio/positions?dayOrNet=DayWise" + _dealer_query(acct, '&'), &acct);
  return kit::Req("GET", std::move(url)).headers(_headers(acct));
}

// The net quantity and average are worked out from the open quantities.
static const kit::PositionFields POSITION_FIELDS = {
    .label = LABEL, .symbol = {"TradingSymbol"}, .product = {"ProductType"},
    .token = {"ExchangeInstrumentId", "ExchangeInstrumentID", kit::As::text}, .pnl = {"MTM"},
    .exch = {"ExchangeSegment"}, .exchanges = &EXCH_OF};

std::vector<Position> XtsDriver::parse_positions(const Response& resp) const {
  if (!_ok(resp)) throw BrokerError(label + ": could not read positions: " + _err(resp));
  const Json& result = _result(resp);
  // A result without its position list is no list of positions: it must not
  // tell the engine that every position is gone.
  if (result.is_object() && !result.contains("positionList"))
    throw BrokerError(label + ": could not read positions: its result has no position list");
  const Json& rows = _rows(result.is_object() ? reader::member_or_null(result, "positionList") : result, "positions");
  try {
    return kit::positions(POSITION_FIELDS, rows, [](Position& p, const Json& r) {
      const std::int64_t buy = kit::quantity_at(r, "OpenBuyQuantity", LABEL);
      const std::int64_t sell = kit::quantity_at(r, "OpenSellQuantity", LABEL);
      const Net net = net_of(r, buy, sell);
      p.net_qty = net.qty;
      p.avg_price = average_of(r, net, buy, sell);
    });
  } catch (const kit::Unreadable& e) {
    throw BrokerError(label + ": could not read positions: " + e.detail());
  }
}

// The funds read names no client, a dealer's login included: the vendor's own
// client makes no balance call for a dealer at all (a dealer sees the funds
// on the dealer terminal), so there is no dealer's wire to follow.
Request XtsDriver::margin(const Account& acct) const {
  std::string url = _url("/user/balance", &acct);
  return kit::Req("GET", std::move(url)).headers(_headers(acct));
}

static const kit::FundsFields& FUNDS_FIELDS =
    kit::declare_funds({.label = "XTS", .available = {"limitObject/RMSSubLimits/netMarginAvailable"},
                        .used = {"limitObject/RMSSubLimits/marginUtilized"}});

Funds XtsDriver::parse_margin(const Response& resp) const {
  const Json& result = _result(resp);
  const Json balances = result.is_object() ? reader::list_at(result, "BalanceList") : Json::array();
  if (balances.empty()) throw BrokerError(label + ": could not read funds: " + _err(resp));
  return kit::funds(FUNDS_FIELDS, balances[0]);
}

std::optional<StreamSpec> XtsDriver::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  std::string user;
  for (const std::string& v : {acct.creds.get("client_id"), acct.creds.get("client_code"), acct.client_code})
    if (user.empty()) user = v;
  user = to_upper(trim(user));
  const auto [scheme, authority] = scheme_and_authority(_base(&acct));
  if (token.empty() || user.empty() || authority.empty()) return std::nullopt;
  const Json query = {{"token", token}, {"userID", user}, {"apiType", "INTERACTIVE"}, {"EIO", "3"},
                      {"transport", "websocket"}};
  StreamSpec spec;
  spec.url = std::string(scheme == "http" ? "ws" : "wss") + "://" + authority + "/interactive/socket.io/?" +
             kit::urlencode(query);
  spec.protocol = "engineio3";
  spec.ping_every = 10.0;
  spec.secrets = {token};
  return spec;
}

std::string XtsDriver::stream_event(const StreamMessage& message, const std::optional<std::string>& event) const {
  const std::string name = to_lower(trim(event.value_or("")));
  if (std::find(STREAM_ORDER_EVENTS.begin(), STREAM_ORDER_EVENTS.end(), name) != STREAM_ORDER_EVENTS.end())
    return empty_message(message) ? "heartbeat" : "order";
  const std::string text = to_lower(kit::stream_text(message));
  if (name == "logout" || name == "error" || name == "connect_error") {
    if (kit::holds_any(text, STREAM_AUTH_WORDS)) return "auth_failed";
    return name == "logout" ? "heartbeat" : "other";
  }
  if (name != "message") return "heartbeat";
  return text.empty() || text.find("redis_stat") != std::string::npos ? "heartbeat" : "order";
}

}  // namespace executor::brokers
