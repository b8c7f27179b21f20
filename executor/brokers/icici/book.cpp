// The reading side of the Breeze driver: the order book and positions, the
// position names the state reporter matches, quotes, and the F&O funds with
// the day's NFO margin.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <tuple>

#include "executor/brokers/icici/icici.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/cancellation.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace icici;
using reader::member;
using reader::text_at;

namespace {
const std::string LABEL = "ICICI Direct";

// Breeze's order status words, compared in upper case after trimming.
const kit::StatusWords STATUS = {{"ORDERED", BrokerStatus::open},
                                 {"PENDING", BrokerStatus::open},
                                 {"TRIGGER PENDING", BrokerStatus::open},
                                 {"PARTIALLY EXECUTED", BrokerStatus::open},
                                 {"QUEUED", BrokerStatus::pending},
                                 {"REQUESTED", BrokerStatus::pending},
                                 {"FREEZED", BrokerStatus::pending},
                                 {"COMPLETE", BrokerStatus::complete},
                                 {"EXECUTED", BrokerStatus::complete},
                                 {"REJECTED", BrokerStatus::rejected},
                                 {"CANCELLED", BrokerStatus::cancelled},
                                 {"EXPIRED", BrokerStatus::cancelled},
                                 {"PARTIALLY EXECUTED AND EXPIRED", BrokerStatus::cancelled},
                                 {"PARTIALLY EXECUTED AND CANCELLED", BrokerStatus::cancelled}};

// The "action" of position rows; the book's are "buy" and "sell". Positions
// also write "NA" on flat rows.
const kit::SideWords POSITION_SIDE = {{"buy", Side::buy}, {"b", Side::buy}, {"sell", Side::sell}, {"s", Side::sell}};

constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An ISO date as Breeze writes expiries and trade dates: 02-Jan-2025.
std::string breeze_date(std::string_view iso) {
  if (iso.size() != 10) return "";
  const int month = std::atoi(std::string(iso.substr(5, 2)).c_str());
  if (month < 1 || month > 12) return "";
  return std::string(iso.substr(8, 2)) + "-" + std::string(MONTHS[month - 1]) + "-" + std::string(iso.substr(0, 4));
}

// Breeze's quantities are texts that may carry a fraction, cut off.
constexpr kit::Field PENDING = {"pending_quantity", {}, kit::As::cut_quantity};
constexpr kit::Field CANCELLED = {"cancelled_quantity", {}, kit::As::cut_quantity};

const kit::BookFields& BOOK = kit::declare({.label = "ICICI Direct", .id = {"order_id"}, .status = {"status"},
                                            .side = {"action"}, .qty = {"quantity", {}, kit::As::cut_quantity},
                                            .avg_price = {"average_price"}, .price = {"price"},
                                            .tag = {"user_remark"}, .message = {"status_message"},
                                            .statuses = &STATUS, .filled_by_hook = true});

// One row a side: the contract's name, the net and the P&L are summed by hand.
const kit::PositionFields POSITION = {.label = "ICICI Direct", .net = {"quantity", {}, kit::As::cut_quantity},
                                      .avg_price = {"average_price"}, .product = {"product_type"}, .pnl = {"pnl"},
                                      .exch = {"exchange_code"}};

// What the executor has of a row's fills. Breeze's pending and cancelled
// quantities tell the filled part; a row that gives neither says nothing of
// it, so only a complete order counts as filled.
std::int64_t filled(const Json& row, BrokerStatus status, std::int64_t qty) {
  if (status == BrokerStatus::rejected) return 0;
  if (status == BrokerStatus::complete) return qty;
  if (reader::blank(member(row, PENDING.key)) && reader::blank(member(row, CANCELLED.key))) return 0;
  const std::int64_t rest = qty - kit::quantity_of(row, PENDING, LABEL) - kit::quantity_of(row, CANCELLED, LABEL);
  return std::max<std::int64_t>(0, std::min(qty, rest));
}

// The day of each row's placing time. A book's rows fall on a few days, so
// the day last read is kept rather than read again for every row.
class DayOf {
 public:
  const std::string& operator()(const Json* v) {
    const std::string_view head =
        v && v->is_string() ? trim_view(v->get_ref<const std::string&>()).substr(0, 11) : std::string_view();
    if (head.empty() || head != text_) {
      text_.assign(head);
      iso_ = _order_day(v);
    }
    return iso_;
  }

 private:
  std::string text_, iso_;
};

bool nfo_or_bfo(const Json& row) {
  const std::string exch = text_at(row, "exchange_code");
  return exch == "NFO" || exch == "BFO";
}

bool no_data(const Json& b) {
  return to_lower(reader::text_or_empty(member(b, "Error"))).find("no data found") != std::string::npos;
}
}  // namespace

std::string icici::_order_day(const Json* v) {
  const std::string s = trim(reader::text_or_empty(v));
  return kit::read_date(std::string_view(s).substr(0, 11), {"%d-%b-%Y"}).value_or("");
}

std::string icici::_label(const Json& row) {
  std::vector<std::string> parts{to_upper(trim(text_at(row, "stock_code"))), trim(text_at(row, "expiry_date"))};
  const std::string right = to_lower(trim(text_at(row, "right")));
  if (right == "call" || right == "put") {
    const Json* strike = member(row, "strike_price");
    const std::string g = reader::blank(strike) ? "0" : _g(*strike);
    if (!reader::blank(strike) && g.empty())
      throw std::invalid_argument(LABEL + ": strike price is not a number: " + cut_utf8(reader::text(*strike), 40));
    parts.push_back(g);
    parts.push_back(right == "call" ? "CE" : "PE");
  } else {
    parts.push_back("FUT");
  }
  std::string out;
  for (const std::string& p : parts)
    if (!p.empty()) out += (out.empty() ? "" : " ") + p;
  return out;
}

// A refusal never reads as an empty book: only an accepted reply, or the
// "No Data Found" Breeze answers an empty book with, gives rows.
const Json& Icici::read_rows(const Response& resp, std::string_view what) const {
  static const Json none = Json::array();
  const Json& b = body(resp);
  if (!_ok(resp)) {
    if (no_data(b)) return none;
    const std::string why = cut_utf8(reader::text_or_empty(member(b, "Error")), 200);
    throw BrokerError(LABEL + ": " + std::string(what) + " could not be read (HTTP " + std::to_string(resp.status) +
                      ")" + (why.empty() ? "" : ": " + why));
  }
  return kit::rows_at(b, "Success", LABEL, what);
}

// ---------------------------------------------------------------- order book

Request Icici::order_book(const Account& acct) const { return order_book_at(acct, now_ist()); }

Request Icici::order_book_at(const Account& acct, const DateTime& now) const {
  const DateTime from = now - std::chrono::hours(5 * 24);
  return _signed(acct, "GET", api(acct, "/order"),
                 object_of("exchange_code", "NFO", "from_date", _ts(from), "to_date", _ts(now)), now);
}

std::vector<OrderState> Icici::parse_order_book(const Response& resp) const {
  DayOf day_of;
  const kit::MoreOrder more = [&](OrderState& s, const Json& r) {
    s.filled_qty = filled(r, s.status, s.qty);
    s.symbol = _label(r);
    s.placed_on = day_of(member(r, "order_datetime"));
  };
  return kit::read_some_rows<OrderState>(read_rows(resp, "order book"), [&](const Json& r) {
    return nfo_or_bfo(r) ? kit::book_row(BOOK, r, more) : std::nullopt;
  });
}

// ---------------------------------------------------------------- positions

Request Icici::positions(const Account& acct) const {
  return _signed(acct, "GET", api(acct, "/portfoliopositions"), Json::object());
}

namespace {
// A contract and product over its rows: what was bought and sold, at what value.
struct Group {
  Position p;
  std::int64_t bought = 0, sold = 0;
  Decimal bought_value{0}, sold_value{0};
};
}  // namespace

std::vector<Position> Icici::parse_positions(const Response& resp) const {
  std::vector<Group> groups;
  for (const Json& r : read_rows(resp, "positions")) {
    if (!r.is_object() || !nfo_or_bfo(r)) continue;
    Position row = *kit::position_row(POSITION, r);
    row.symbol = _label(r);
    // Breeze writes "NA" on flat rows; a side it does not name on a row that
    // holds a quantity cannot be booked either way.
    std::optional<Side> side;
    if (row.net_qty != 0) {
      side = kit::row_side(POSITION_SIDE, text_at(r, "action"), LABEL, row.symbol);
      if (!side) continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& o) {
      return std::tie(o.p.exch, o.p.symbol, o.p.product) == std::tie(row.exch, row.symbol, row.product);
    });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{{row.symbol, 0, {}, row.product, {}, {}, row.exch}});
    const Decimal value = row.avg_price.value_or(Decimal(0)) * Decimal(row.net_qty);
    if (side == Side::buy) {
      g->bought += row.net_qty;
      g->bought_value += value;
    } else if (side == Side::sell) {
      g->sold += row.net_qty;
      g->sold_value += value;
    }
    if (row.pnl) g->p.pnl = g->p.pnl.value_or(Decimal(0)) + *row.pnl;
  }
  std::vector<Position> out;
  for (Group& g : groups) {
    g.p.net_qty = g.bought - g.sold;
    if (g.p.net_qty > 0 && g.bought != 0) g.p.avg_price = g.bought_value / Decimal(g.bought);
    if (g.p.net_qty < 0 && g.sold != 0) g.p.avg_price = g.sold_value / Decimal(g.sold);
    out.push_back(std::move(g.p));
  }
  return out;
}

std::vector<std::string> Icici::position_names(const Instrument& inst, const std::optional<MasterRow>& row) const {
  if (!row || row->broker_symbol.empty() || !inst.expiry() || inst.expiry()->empty()) return {};
  std::string name = to_upper(trim(row->broker_symbol)) + " " + breeze_date(*inst.expiry());
  if (inst.is_option()) name += " " + _g(Json(inst.strike().value_or("0"))) + " " + inst.type();
  else name += " FUT";
  return {name};
}

// ---------------------------------------------------------------- quotes

std::optional<Request> Icici::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  if (rows.empty()) return std::nullopt;
  const Instrument inst = Instrument::from_key(rows[0].inst_key);
  auto exch = EXCH.find(inst.exch());
  if (exch == EXCH.end() || rows[0].broker_symbol.empty()) return std::nullopt;
  Json c = _contract(inst);
  return _signed(
      acct, "GET", api(acct, "/quotes"),
      object_of("stock_code", rows[0].broker_symbol, "exchange_code", exch->second, "expiry_date", c["expiry_date"],
                "product_type", c["product"], "right", c["right"], "strike_price", c["strike_price"]));
}

std::map<std::string, Quote> Icici::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  const Json* success = member(body(resp), "Success");
  if (rows.empty() || !_ok(resp) || !success || !success->is_array() || success->empty()) return {};
  const MasterRow& row = rows[0];
  const std::string exch = row.inst_key.substr(0, row.inst_key.find('|'));
  const Json* pick = nullptr;
  for (const Json& r : *success)
    if (r.is_object() && text_at(r, "exchange_code") == exch) {
      pick = &r;
      break;
    }
  if (!pick) pick = &(*success)[0];
  if (!pick->is_object()) return {};
  Quote q;
  q.bid = kit::price_at(*pick, "best_bid_price");
  q.ask = kit::price_at(*pick, "best_offer_price");
  q.ltp = kit::dec_at(*pick, "ltp");
  if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
  return {{row.inst_key, q}};
}

// ---------------------------------------------------------------- funds and margin

Request Icici::margin(const Account& acct) const { return _signed(acct, "GET", api(acct, "/funds"), Json::object()); }

Request Icici::margin_nfo(const Account& acct) const {
  return _signed(acct, "GET", api(acct, "/margin"), object_of("exchange_code", "NFO"));
}

Funds Icici::parse_margin(const Response& resp) const {
  const Json& b = body(resp);
  const Json* s = member(b, "Success");
  const Json* allocated = s && s->is_object() ? member(*s, "allocated_fno") : nullptr;
  if (resp.status != 200 || reader::counts(member(b, "Error")) || !s || !s->is_object() || s->empty() ||
      reader::blank(allocated))
    throw BrokerError(LABEL + " funds: " + _err(resp));
  Funds f;
  f.total = dec(*allocated);
  f.used = kit::dec_at(*s, "block_by_trade_fno").value_or(Decimal(0));
  if (f.total) f.available = *f.total - *f.used;
  return f;
}

void Icici::apply_nfo(Funds& funds, const Json& reply, const std::string& today) {
  const Json* n = member(reply, "Success");
  if (!n || !n->is_object()) return;
  std::optional<Decimal> total = kit::dec_at(*n, "amount_allocated");
  if (!total) total = funds.total;
  if (!total) return;
  const Decimal blocked = kit::dec_at(*n, "block_by_trade").value_or(Decimal(0));
  Decimal moved(0);
  for (const Json& e : reader::list_at(*n, "limit_list")) {
    if (!e.is_object() || text_at(e, "trade_date") != today) continue;
    std::string exch = text_at(e, "exchange_code");
    if (exch.empty()) exch = "NFO";
    if (to_upper(exch) != "NFO") continue;
    moved += kit::dec_at(e, "amount").value_or(Decimal(0));
  }
  funds.total = *total;
  funds.available = *total - blocked + moved;
  funds.used = moved < Decimal(0) ? blocked - moved : blocked;
}

awaitable<Funds> Icici::fetch_margin(Account acct, Send send) const {
  Funds funds = co_await BrokerDriver::fetch_margin(acct, send);
  std::optional<Response> nfo;
  try {
    Request req = margin_nfo(acct);
    nfo = co_await send(std::move(req));
  } catch (const std::exception& e) {
    if (kit::is_cancellation(e)) throw;
    log::get("executor.brokers.icici")->info("ICICI Direct margin (NFO) not read: {}", e.what());
  }
  if (nfo) apply_nfo(funds, body(*nfo), breeze_date(now_ist().date_str()));
  co_return funds;
}

}  // namespace executor::brokers
