/*
 * Drives the simulated exchange through the paper driver's own requests and reply parsers, and
 * checks fills, positions, order ids, refusals, margin, stored state and reads of changes. Most
 * tests work through a desk that joins one exchange, one driver and one account under a day and
 * clock the test can move. A new quote does not fill a resting order by itself: orders fill when
 * they are placed or modified, or when the book is read, so the sequence of steps matters
 * throughout. Restarts are played by attaching a new exchange to a store that an earlier one
 * wrote. The contract tests run the driver's coroutines with a send function that calls the
 * exchange directly.
 */
#include "executor/brokers/paper/paper.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/io_context.hpp>
#include <sstream>
#include <tuple>

#include "executor/brokers/registry.h"
#include "executor/core/log.h"
#include "executor/store/store.h"
#include "executor/core/util.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_paper {

const Instrument NIFTY("NFO", "NIFTY", "CE", "2025-01-30", "23000", 75);
// The last argument is the exchange token that symbol_for passes on as exch_token; NIFTY has none
// and gets an empty one there.
const Instrument BANK("NFO", "BANKNIFTY", "PE", "2025-01-29", "48000", 30, "43210");
// A future has no strike, hence the empty optional.
const Instrument FUT("NFO", "NIFTY", "FUT", "2025-01-30", std::nullopt, 75);

// A null pointer becomes an empty optional, so tables can write nullptr for a price that is
// absent. That differs from "0", which is a price of zero.
std::optional<Decimal> d(const char* text) { return text ? std::optional(Decimal(text)) : std::nullopt; }

// Fills only the three prices and leaves the source at its default; tests that care about the
// source set src afterwards.
Quote quote(const char* bid, const char* ask, const char* ltp) {
  Quote q;
  q.bid = d(bid);
  q.ask = d(ask);
  q.ltp = d(ltp);
  return q;
}

// An exchange on a day and a millisecond clock that the test moves, spoken to
// through the paper driver exactly as the accounts do.
class Desk {
 public:
  // The exchange reads day and ms through lambdas that hold this desk's address, so a test can
  // change either between two calls and the next request sees it. For the same reason a desk must
  // stay where it was built: a copy's exchange would still read the first desk's clock.
  std::string day = "2025-01-31";
  // The last eleven digits, 18000000123, reappear in the order ids.
  std::int64_t ms = 1718000000123;
  PaperExchange ex{[this] { return day; }, [this] { return ms; }};
  Paper drv;
  Account acct{"acc-1", "paper"};

  Response send(const Request& r) { return ex.handle(r); }

  // Returns the parsed ack without checking it, so that callers can look at refusals too. The side
  // must be "buy" or "sell", because the result of side_of is dereferenced unchecked.
  OrderAck place(const Instrument& inst, const std::string& side, std::int64_t qty, const char* price,
                 const std::string& tag = "t1") {
    Order o{"ref", inst, *side_of(side), qty, Decimal(price)};
    o.tag = tag;
    return drv.parse_place(send(drv.place(acct, o, drv.symbol_for(inst, {}))));
  }
  // For orders that are expected to be accepted. A refusal is recorded as a test failure, but the
  // test goes on with whatever id the ack has, or an empty one.
  std::string place_id(const Instrument& inst, const std::string& side, std::int64_t qty, const char* price) {
    OrderAck ack = place(inst, side, qty, price);
    EXPECT_TRUE(ack.ok) << ack.message;
    return ack.broker_order_id.value_or("");
  }
  // The blank order and row are enough because the paper request for a modify carries only the id,
  // the new quantity and the new price.
  OrderAck modify(const std::string& id, std::int64_t qty, const char* price) {
    return drv.parse_place(send(drv.modify(acct, id, Order{}, MasterRow{}, qty, Decimal(price))));
  }
  OrderAck cancel(const std::string& id) { return drv.parse_place(send(drv.cancel(acct, id, Order{}, MasterRow{}))); }
  // Reading the book is not passive: resting orders that the current quote has reached are filled
  // by this very request. Tests that want the state before such a fill look into ex.orders
  // instead.
  std::vector<OrderState> book() { return drv.parse_order_book(send(drv.order_book(acct))); }
  // Reads the whole book afresh on each call, with the fills that this can cause. An unknown id
  // fails the test and returns a default state.
  OrderState order(const std::string& id) {
    for (const auto& s : book()) {
      if (s.broker_order_id == id) return s;
    }
    ADD_FAILURE() << "no order " << id;
    return {};
  }
  Json position(const Instrument& inst) {
    Response r = send(drv.positions(acct));
    for (const auto& p : r.json->at("positions")) {
      if (p.at("inst_key") == inst.key()) return p;
    }
    // Null when the account has no position in the instrument; a caller's at() on it then throws.
    // A position closed to zero is still found.
    return nullptr;
  }
  // Fills a whole order at `price` by quoting that price on its side.
  void fill(const Instrument& inst, const std::string& side, std::int64_t qty, const char* price) {
    // The quote must be set before the order is placed, so that the order crosses at once. The
    // opposite side is left empty, and the quote stays in force for later orders in the same
    // instrument.
    ex.set_quote(inst.key(), side == "buy" ? quote(nullptr, price, nullptr) : quote(price, nullptr, nullptr));
    EXPECT_EQ(order(place_id(inst, side, qty, price)).status, BrokerStatus::complete);
  }
};

// The average is kept as text and is empty where no fill is expected.
struct FillCase {
  Quote q;
  std::string side;
  const char* limit;
  std::string status;
  std::optional<std::string> avg;
};

// A buy fills when the ask is at or below its limit, a sell when the bid is at or above it, and
// the fill price is the quoted one: a buy at 105.5 against an ask of 100 averages 100. A side that
// is missing or zero gives way to the last price. With an ask of 100 present, a buy at 99.95 stays
// open even though the last price is 99.5. With neither a side nor a last price, nothing fills.
TEST(PaperExchange, FillRule) {
  const std::vector<FillCase> cases = {
      {quote("99", "100", "99.5"), "buy", "100", "complete", "100"},
      {quote("99", "100", "99.5"), "buy", "105.5", "complete", "100"},
      {quote("99", "100", "99.5"), "buy", "99.95", "open", std::nullopt},
      {quote("99", "100", "99.5"), "sell", "99", "complete", "99"},
      {quote("99", "100", "99.5"), "sell", "95", "complete", "99"},
      {quote("99", "100", "99.5"), "sell", "99.05", "open", std::nullopt},
      {quote("0", "0", "101"), "buy", "101", "complete", "101"},
      {quote("0", "0", "101"), "sell", "101", "complete", "101"},
      {quote(nullptr, nullptr, "100"), "buy", "100", "complete", "100"},
      {quote(nullptr, nullptr, "100"), "sell", "100", "complete", "100"},
      {quote(nullptr, "0", nullptr), "buy", "1000", "open", std::nullopt},
      {quote("0", nullptr, nullptr), "sell", "0.05", "open", std::nullopt},
      {quote("245.40", "245.50", nullptr), "buy", "250", "complete", "245.50"},
  };
  for (const auto& c : cases) {
    // A fresh desk for each case, so no quote or order carries over.
    Desk desk;
    desk.ex.set_quote(NIFTY.key(), c.q);
    OrderState s = desk.order(desk.place_id(NIFTY, c.side, 75, c.limit));
    SCOPED_TRACE(c.side + " at " + c.limit);
    EXPECT_EQ(text(s.status), c.status);
    EXPECT_EQ(s.filled_qty, c.status == "complete" ? 75 : 0);
    // Taken from the raw record and compared as text, so a fill at 245.50 must keep its trailing
    // zero, and an unfilled order must hold an explicit null.
    auto avg = desk.ex.orders.find("acc-1")->find(s.broker_order_id)->at("avg");
    EXPECT_EQ(avg, c.avg ? Json(*c.avg) : Json(nullptr));
  }
}

TEST(PaperExchange, RestingOrderFillsAtTheNextTouchNotAtTheQuote) {
  Desk desk;
  // No quote has been set yet, so the order has nothing to fill against and rests.
  std::string id = desk.place_id(NIFTY, "buy", 75, "100");
  desk.ex.set_quote(NIFTY.key(), quote("98", "99", "98.5"));
  // The quote alone fills nothing: the record is still open until a read.
  EXPECT_EQ(desk.ex.orders.find("acc-1")->find(id)->at("status"), "open");
  // This read is the touch that fills the order, at the ask of 99 and not at its limit of 100.
  OrderState s = desk.order(id);
  EXPECT_EQ(s.status, BrokerStatus::complete);
  EXPECT_EQ(s.avg_price, Decimal("99"));

  // A modify that crosses fills at once; complete and cancelled orders stay put.
  std::string low = desk.place_id(NIFTY, "buy", 75, "90");
  // The ask is still 99, so raising the limit from 90 to 99.5 crosses it. The new quantity of 150
  // applies before the fill, which is why all 150 are filled.
  EXPECT_TRUE(desk.modify(low, 150, "99.5").ok);
  // The record is read directly, without a book read, so the fill can only have come from the
  // modify.
  EXPECT_EQ(desk.ex.orders.find("acc-1")->find(low)->at("filled"), 150);
  EXPECT_EQ(desk.ex.orders.find("acc-1")->find(low)->at("price"), "99.5");
}

// Adding to a position weights the average: 75 at 100 and 75 at 110 give 105. Reducing it leaves
// the average alone, even down to zero, and the next opening trade starts a new one. Going through
// zero takes the trade's price for what is left: long 50 and selling 80 at 90 gives -30 at 90.
TEST(PaperExchange, PositionAveragesStepByStep) {
  Desk desk;
  const std::vector<std::tuple<std::string, std::int64_t, const char*, std::int64_t, std::string>> steps = {
      {"buy", 75, "100", 75, "100"},   {"buy", 75, "110", 150, "105"},   {"sell", 50, "120", 100, "105"},
      {"sell", 100, "90", 0, "105"},   {"buy", 50, "98.40", 50, "98.40"}, {"sell", 80, "90", -30, "90"},
  };
  // The steps share one desk, and each builds on the position left by the one before, so they
  // cannot be reordered.
  for (const auto& [side, qty, price, net, avg] : steps) {
    desk.fill(NIFTY, side, qty, price);
    Json p = desk.position(NIFTY);
    EXPECT_EQ(p.at("qty"), net) << side << " " << qty << " at " << price;
    EXPECT_EQ(p.at("avg"), avg) << side << " " << qty << " at " << price;
  }
  EXPECT_EQ(desk.position(NIFTY).at("symbol"), NIFTY.label());

  desk.fill(BANK, "buy", 100, "100");
  desk.fill(BANK, "buy", 200, "101");
  // 100 at 100 and 200 at 101 make 30200 over 300, which does not end; the text shows where the
  // division is rounded.
  EXPECT_EQ(desk.position(BANK).at("avg"), "100.6666666666666666666666667");
}

// An id is "P", the last eleven digits of the millisecond clock and a three-digit counter. Clock
// 1718000000123 with the first order gives 18000000123 and 001.
TEST(PaperExchange, OrderIds) {
  Desk desk;
  std::vector<std::string> ids;
  // Nothing is quoted, so all seven rest. The clock stands still, and only the counter tells the
  // ids apart.
  for (int i = 0; i < 7; ++i) ids.push_back(desk.place_id(NIFTY, "buy", 75, "1"));
  EXPECT_EQ(ids[0], "P18000000123001");
  EXPECT_EQ(ids[6], "P18000000123007");
  // Moves the counter next to its wrap: after 999 the three digits go on with 000 and 001.
  desk.ex.ids = 998;
  desk.ms = 123456789012345;
  EXPECT_EQ(desk.place_id(NIFTY, "buy", 75, "1"), "P56789012345999");
  EXPECT_EQ(desk.place_id(NIFTY, "buy", 75, "1"), "P56789012345000");
  EXPECT_EQ(desk.place_id(NIFTY, "buy", 75, "1"), "P56789012345001");
  // With the machine's clock: "P" and 14 digits.
  PaperExchange real;
  // The blank row leaves the symbol empty, and the order is still accepted.
  auto r = real.handle(Paper().place(Account{"x", "paper"}, Order{"r", NIFTY, Side::buy, 1, Decimal(1)}, MasterRow{}));
  std::string id = r.json->at("order_id");
  // One letter, eleven clock digits and three counter digits.
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("0123456789", 1), std::string::npos);
  EXPECT_EQ(id[0], 'P');
}

TEST(PaperExchange, RecordsKeepTheirShape) {
  Desk desk;
  // The body is then loaded with members that belong to the exchange. Id, status, filled, avg and
  // day must be overwritten with its own values, so a caller cannot place an order that is already
  // complete, while the unknown "extra" is kept as sent.
  Request r = desk.drv.place(desk.acct, Order{"r", NIFTY, Side::sell, 75, Decimal("100.50")}, desk.drv.symbol_for(NIFTY, {}));
  (*r.json)["id"] = "mine";
  (*r.json)["status"] = "complete";
  (*r.json)["filled"] = 75;
  (*r.json)["avg"] = "1";
  (*r.json)["day"] = "1999-01-01";
  (*r.json)["extra"] = true;
  std::string id = desk.send(r).json->at("order_id");
  Json rec = *desk.ex.orders.find("acc-1")->find(id);
  Json expected = Json::parse(R"({"inst_key": "NFO|NIFTY|CE|2025-01-30|23000", "symbol": "NIFTY 2025-01-30 23000 CE",
      "side": "sell", "qty": 75, "price": "100.5", "tag": "", "id": "mine", "status": "open", "filled": 0,
      "avg": null, "day": "2025-01-31", "extra": true})");
  // Assigning to an existing member keeps its position, which the comparison of the dumped text
  // depends on.
  expected["id"] = id;
  EXPECT_EQ(rec, expected);
  EXPECT_EQ(rec.dump(), expected.dump());  // member order too
}

// One request with the exact answer it must get; an empty body means that none is sent.
struct RouteCase {
  std::string method;
  std::string url;
  std::optional<Json> body;
  int status;
  std::string message;
};

// Refused requests must leave the saved document, the id counter and the orders as they were. The
// setup makes one order of each kind: done fills at the ask of 100, open rests at 90 and gone is
// cancelled.
TEST(PaperExchange, RefusalsChangeAndSaveNothing) {
  test::TempDir dir;
  Store store((dir.path() / "db.sqlite").string());
  Desk desk;
  desk.ex.attach(store);
  desk.ex.set_quote(NIFTY.key(), quote("99", "100", "99.5"));
  std::string done = desk.place_id(NIFTY, "buy", 75, "100");
  std::string open = desk.place_id(NIFTY, "buy", 75, "90");
  std::string gone = desk.place_id(NIFTY, "buy", 75, "90");
  ASSERT_TRUE(desk.cancel(gone).ok);
  // A valid body. Each bad case changes one member of it, so the refusal can only be about that
  // member.
  const Json place_ok = Json::parse(R"({"inst_key": "K", "symbol": "S", "side": "buy", "qty": 1, "price": "1", "tag": ""})");
  auto place_with = [&](const char* key, Json value) {
    Json b = place_ok;
    // A discarded value is the signal to leave the member out. Null could not serve, because null
    // is itself a value that a body can carry.
    if (value.is_discarded()) {
      b.erase(key);
    } else {
      b[key] = std::move(value);
    }
    return std::optional<Json>(b);
  };
  const Json drop(Json::value_t::discarded);
  const std::string nq = "invalid order: qty must be a positive whole number";
  const std::string np = "invalid order: price must be positive decimal text";
  // An unknown or empty id gets the same refusal as a finished order. Routes match exactly, so a
  // trailing slash is unknown. Quantities are not converted: "75", 7.5 and true are refused just
  // like 0, and the price must be text, so the number 10 is refused.
  const std::vector<RouteCase> cases = {
      {"PUT", "paper://modify/" + done, Json{{"qty", 1}, {"price", "1"}}, 400, "order not open"},
      {"PUT", "paper://modify/" + gone, Json{{"qty", 1}, {"price", "1"}}, 400, "order not open"},
      {"PUT", "paper://modify/P000", Json{{"qty", 1}, {"price", "1"}}, 400, "order not open"},
      {"PUT", "paper://modify/", Json{{"qty", 1}, {"price", "1"}}, 400, "order not open"},
      {"DELETE", "paper://cancel/" + gone, std::nullopt, 400, "order not open"},
      {"DELETE", "paper://cancel/" + done, std::nullopt, 400, "order not open"},
      {"PUT", "paper://modify/" + open, Json{{"qty", 0}, {"price", "1"}}, 400,
       "invalid modify: qty must be a positive whole number"},
      {"PUT", "paper://modify/" + open, Json{{"qty", 5}, {"price", "x"}}, 400,
       "invalid modify: price must be positive decimal text"},
      {"PUT", "paper://modify/" + open, std::nullopt, 400, "invalid modify: the body is not a map"},
      {"GET", "paper://orders/", std::nullopt, 404, "unknown"},
      {"POST", "paper://place/", place_ok, 404, "unknown"},
      {"GET", "paper://nothing", std::nullopt, 404, "unknown"},
      {"GET", "paper:/orders", std::nullopt, 404, "unknown"},
      {"POST", "paper://place", std::nullopt, 400, "invalid order: the body is not a map"},
      {"POST", "paper://place", Json::array({place_ok}), 400, "invalid order: the body is not a map"},
      {"POST", "paper://place", place_with("qty", 0), 400, nq},
      {"POST", "paper://place", place_with("qty", -75), 400, nq},
      {"POST", "paper://place", place_with("qty", "75"), 400, nq},
      {"POST", "paper://place", place_with("qty", 7.5), 400, nq},
      {"POST", "paper://place", place_with("qty", true), 400, nq},
      {"POST", "paper://place", place_with("qty", drop), 400, nq},
      {"POST", "paper://place", place_with("price", "abc"), 400, np},
      {"POST", "paper://place", place_with("price", "-1"), 400, np},
      {"POST", "paper://place", place_with("price", "NaN"), 400, np},
      {"POST", "paper://place", place_with("price", 10), 400, np},
      {"POST", "paper://place", place_with("side", "hold"), 400, "invalid order: side must be buy or sell"},
      {"POST", "paper://place", place_with("inst_key", drop), 400, "invalid order: inst_key is missing"},
      {"POST", "paper://place", place_with("tag", 5), 400, "invalid order: tag must be text"},
      {"POST", "paper://quote", Json{{"k", 1}}, 400, "invalid quote: the body must be a list of instrument keys"},
  };
  // Reads the stored document itself as text, so that even a rewrite with different content would
  // show.
  auto saved = [&] { return store.sql().one("SELECT v FROM kv WHERE k='paper_exchange'")->at("v").get<std::string>(); };
  // Taken after the setup, whose own orders have been saved and have moved the counter.
  const std::string before = saved();
  const std::int64_t ids_before = desk.ex.ids;
  for (const auto& c : cases) {
    // The driver's headers name the desk's account, so modify and cancel look in the book where
    // the setup placed its orders.
    Request r{c.method, c.url, desk.drv._h(desk.acct)};
    r.json = c.body;
    Response resp = desk.send(r);
    EXPECT_EQ(resp.status, c.status) << c.url;
    EXPECT_EQ(*resp.json, (Json{{"status", "error"}, {"message", c.message}})) << c.url;
    OrderAck ack = desk.drv.parse_place(resp);
    EXPECT_FALSE(ack.ok);
    // A 400 or 404 is an answer, so the ack is refused but not lost.
    EXPECT_FALSE(ack.lost);
    EXPECT_EQ(ack.message, c.message);
  }
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(desk.ex.ids, ids_before);
  // The cancelled order still counts: cancelling changes the status and does not remove the
  // record.
  EXPECT_EQ(desk.ex.orders.find("acc-1")->size(), 3u);
  // The limit of 90 is below the ask of 100, so this read does not fill the order and shows it as
  // the failed modifies left it.
  EXPECT_EQ(desk.order(open).qty, 75);
  EXPECT_EQ(desk.order(open).price, Decimal("90"));
}

TEST(PaperExchange, AccountKeysAndMethods) {
  Desk desk;
  // Method is not consulted; no header means the account "paper".
  Response r = desk.send(Request{"GET", "paper://place", {}, {}, Json::parse(
      R"({"inst_key": "K", "symbol": "S", "side": "buy", "qty": 1, "price": "1", "tag": ""})")});
  ASSERT_EQ(r.status, 200);
  // The request went in as GET and without an account header, yet it placed an order, under
  // "paper".
  EXPECT_EQ(desk.ex.orders.find("paper")->size(), 1u);
  EXPECT_TRUE(desk.book().empty());
  EXPECT_EQ(desk.ex.orders.find("acc-1")->size(), 0u);  // a read makes the book
}

// Bought and sold option premiums are summed separately from open positions, while the available
// funds stay at their starting figure.
TEST(PaperExchange, MarginOfPositions) {
  Desk desk;
  Json fresh = *desk.send(desk.drv.margin(desk.acct)).json;
  EXPECT_EQ(fresh, Json::parse(R"({"available": "1000000", "cash": "1000000", "used": "0",
      "fno": {"option_buy_available": "1000000", "option_sell_available": "1000000",
              "futures_available": "1000000", "premium_paid": "0", "premium_received": "0"},
      "open_positions": 0})"));
  EXPECT_EQ(desk.send(desk.drv.positions(desk.acct)).json, Json::parse(R"({"positions": []})"));
  EXPECT_EQ(desk.send(desk.drv.order_book(desk.acct)).json, Json::parse(R"({"orders": []})"));

  desk.fill(NIFTY, "buy", 75, "123.45");
  desk.fill(BANK, "sell", 50, "10.50");
  // A future bought and sold again: the gain of 10 on 75 units, 750, does not show in the
  // available funds, and the flat position is not counted as open.
  desk.fill(FUT, "buy", 75, "20000");
  desk.fill(FUT, "sell", 75, "20010");
  Json m = *desk.send(desk.drv.margin(desk.acct)).json;
  // 75 times 123.45. Neither the sold option nor the closed future adds to it.
  EXPECT_EQ(m.at("used"), "9258.75");
  EXPECT_EQ(m.at("fno").at("premium_paid"), "9258.75");
  // 50 times 10.50, compared as a number so that trailing zeros in the text do not matter.
  EXPECT_EQ(dec(m.at("fno").at("premium_received")), Decimal(525));
  EXPECT_EQ(m.at("open_positions"), 2);
  EXPECT_EQ(m.at("available"), "1000000");

  std::vector<Position> ps = desk.drv.parse_positions(desk.send(desk.drv.positions(desk.acct)));
  // The closed future is still listed, with a net quantity of 0, although the margin reply counts
  // only two open positions.
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0], (Position{NIFTY.key(), 75, Decimal("123.45"), "NRML"}));
  EXPECT_EQ(ps[1], (Position{BANK.key(), -50, Decimal("10.50"), "NRML"}));
  EXPECT_EQ(ps[2].net_qty, 0);
  EXPECT_EQ(ps[2].symbol, FUT.key());
}

TEST(PaperExchange, QuoteRoute) {
  Desk desk;
  // Prices leave the exchange in plain, shortened form: "100.50" as "100.5" and "1E+2" as "100".
  desk.ex.set_quote(NIFTY.key(), quote("100.50", nullptr, "1E+2"));
  // An instrument asked for twice appears once in the answer, and BANK, which has no quote, is
  // left out instead of being listed with nulls.
  std::vector<MasterRow> rows = {desk.drv.symbol_for(NIFTY, {}), desk.drv.symbol_for(BANK, {}),
                                 desk.drv.symbol_for(NIFTY, {})};
  Response r = desk.send(*desk.drv.quote(desk.acct, rows));
  EXPECT_EQ(r.json, Json::parse(R"({"quotes": {"NFO|NIFTY|CE|2025-01-30|23000":
      {"bid": "100.5", "ask": null, "ltp": "100"}}})"));
  auto q = desk.drv.parse_quote(r, {});
  ASSERT_EQ(q.size(), 1u);
  // The reply carries no source, so the parsed quote names "paper".
  EXPECT_EQ(q.at(NIFTY.key()), (Quote{Decimal("100.5"), std::nullopt, Decimal(100), Decimal("0.05"), std::nullopt,
                                      "paper"}));
  EXPECT_EQ(desk.send(*desk.drv.quote(desk.acct, {})).json, Json::parse(R"({"quotes": {}})"));
}

// ---- persistence

class Saved : public ::testing::Test {
 protected:
  // Built in this order because the path needs the folder and the store needs the path. The store
  // stays open for the whole test, so a restart here means a new desk attached to the same store.
  test::TempDir dir;
  std::string path = (dir.path() / "db.sqlite").string();
  Store store{path};
  // The whole saved state, rows included, as one stored text.
  std::string raw() { return dumps(saved_state(store)); }
};

// With nothing stored, attaching writes the empty state at once. Attaching to stored state writes
// nothing until something changes.
TEST_F(Saved, FirstAttachWritesEmptyState) {
  Desk desk;
  desk.ex.attach(store);
  EXPECT_EQ(raw(), R"({"orders": {}, "pos": {}, "quotes": {}})");
}

// Plays one day, a restart on that day and a start on the next. Orders of the same day survive the
// restart, finished ones go on the next day, open ones and positions carry over, and quotes do
// not.
TEST_F(Saved, RestartKeepsTheDayAndDropsItOnTheNext) {
  std::string done, open;
  {
    Desk desk;
    desk.ex.attach(store);
    desk.ex.set_quote(NIFTY.key(), quote("99", "100", "99.5"));
    Quote other = quote(nullptr, nullptr, "5");
    other.src = "ws";
    desk.ex.set_quote(BANK.key(), other);
    done = desk.place_id(NIFTY, "buy", 75, "100");
    // Selling at 120 against a bid of 99 rests, which gives the next day an open order to carry
    // over.
    open = desk.place_id(NIFTY, "sell", 75, "120");
    // The stored text is exactly what the shared writer makes of the same value.
    EXPECT_EQ(raw(), dumps(loads(raw())));
  }
  Desk same;
  same.ms += 1000;
  same.ex.attach(store);
  ASSERT_EQ(same.book().size(), 2u);
  EXPECT_EQ(same.order(done).status, BrokerStatus::complete);
  EXPECT_EQ(same.order(open).status, BrokerStatus::open);
  EXPECT_EQ(same.position(NIFTY).at("qty"), 75);
  EXPECT_EQ(same.ex.quotes.find(NIFTY.key())->ask, Decimal(100));
  EXPECT_EQ(same.ex.quotes.find(BANK.key())->src, "ws");
  // A new exchange begins its counter at 001 again; the clock, one second on, is what makes the id
  // new.
  EXPECT_EQ(same.place_id(FUT, "buy", 1, "1"), "P18000001123001");

  Desk next;
  next.day = "2025-02-01";
  next.ex.attach(store);
  // Yesterday's prices must not fill today's orders, so they are not loaded.
  EXPECT_TRUE(next.ex.quotes.empty());
  std::vector<OrderState> book = next.book();
  ASSERT_EQ(book.size(), 2u);  // the open order of yesterday and today's FUT order
  EXPECT_EQ(book[0].broker_order_id, open);
  EXPECT_EQ(next.position(NIFTY).at("qty"), 75);
  // Yesterday's finished order is gone from the store at the first save; the
  // open one that fills today is still in the book the fill is read from.
  next.ex.set_quote(NIFTY.key(), quote("125", "126", nullptr));
  // The bid of 125 is above the limit of 120, so this read fills the sell.
  EXPECT_EQ(next.order(open).status, BrokerStatus::complete);
  EXPECT_EQ(raw().find(done), std::string::npos);
  EXPECT_NE(raw().find(open), std::string::npos);
  // The 75 bought yesterday less the 75 sold now: positions run on across days.
  EXPECT_EQ(next.position(NIFTY).at("qty"), 0);
  next.day = "2025-02-02";
  next.place_id(FUT, "buy", 1, "1");
  // The order was finished on the day before, so the first save of this day removes it, as it did
  // with the other one earlier.
  EXPECT_EQ(raw().find(open), std::string::npos);
}

// The pages the store cached for a day's rows go with the day, at the next
// day's first save.
TEST_F(Saved, NextDaysFirstSaveLetsTheCachedPagesGo) {
  // Asks SQLite how many bytes the connection's page cache holds now; the highest value is
  // required by the call but not used.
  auto cached = [&] {
    int used = 0, highest = 0;
    sqlite3_db_status(raw_connection(store), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  Desk desk;
  desk.ex.attach(store);
  // An ask of 1 fills each order below as it is placed. Open orders would be carried into the next
  // day and keep their rows.
  desk.ex.set_quote(FUT.key(), quote(nullptr, "1", nullptr));
  for (int i = 0; i < 300; ++i) desk.place_id(FUT, "buy", 1, "1");
  const int day_end = cached();
  // Makes sure that the day really filled the cache; otherwise the comparison at the end would
  // prove nothing.
  ASSERT_GT(day_end, 100 * 1024);
  desk.day = "2025-02-01";
  desk.place_id(FUT, "buy", 1, "1");
  // The 300 finished orders are gone from memory as well, leaving only the new one.
  EXPECT_EQ(desk.book().size(), 1u);
  EXPECT_LT(cached(), day_end / 4);
}

TEST_F(Saved, ClockSetBackNeverReplacesAnOrder) {
  std::string first;
  {
    Desk desk;
    desk.ex.attach(store);
    first = desk.place_id(NIFTY, "buy", 75, "100");
  }
  Desk again;  // restarted with the clock at the same millisecond
  again.ex.attach(store);
  // With the same millisecond and a counter that starts again, the plain id would be that of the
  // first order. The exchange has to notice that it is taken, or the buy would be overwritten by
  // this sell.
  std::string second = again.place_id(NIFTY, "sell", 50, "200");
  EXPECT_NE(second, first);
  ASSERT_EQ(again.book().size(), 2u);
  EXPECT_EQ(again.order(first).side, Side::buy);
  EXPECT_EQ(again.order(second).side, Side::sell);
}

TEST_F(Saved, QuotesOfOtherDaysAndWithoutSource) {
  // K1 is of the desk's day but names no source, K2 is of the day before and K3 has no day at all.
  // Only K1 may be loaded, and its source is then "paper".
  store.kv().put(STATE_KEY, Json::parse(R"({"orders": {"a": {}}, "pos": {}, "quotes": {
      "K1": {"bid": "1", "ask": "2", "ltp": null, "day": "2025-01-31"},
      "K2": {"bid": "1", "ask": "2", "ltp": "3", "src": "broker", "day": "2025-01-30"},
      "K3": {"bid": "1", "ask": "2", "ltp": "3", "src": "broker"}}})"));
  Desk desk;
  desk.ex.attach(store);
  ASSERT_EQ(desk.ex.quotes.size(), 1u);
  EXPECT_EQ(*desk.ex.quotes.find("K1"), (Quote{Decimal(1), Decimal(2), std::nullopt, Decimal("0.05"), {}, "paper"}));
  // An account whose book is empty keeps its place.
  EXPECT_NE(desk.ex.orders.find("a"), nullptr);

  // An unchanged quote on a later day is not written again.
  std::string before = raw();
  desk.day = "2025-02-01";
  Quote same = quote("1", "2", nullptr);
  desk.ex.set_quote("K1", same);
  EXPECT_EQ(raw(), before);
  // A single changed price is enough for the quote to be written again.
  same.ltp = Decimal(3);
  desk.ex.set_quote("K1", same);
  EXPECT_NE(raw(), before);
}

// A data folder of an earlier version keeps every record inside the one
// document: it is read back whole, in its order, and carried over to rows at
// the first save without losing or reordering anything.
TEST_F(Saved, EarlierDocumentIsReadBackWholeAndCarriedOver) {
  // The order of the records is part of the test: acc-2 stands before acc-1 and the id ending in 3
  // before the one ending in 2, so a reader that sorts would be caught. The account without orders
  // and the position of zero must survive too.
  const Json earlier = Json::parse(R"({"orders": {
      "acc-2": {"P17180000001230001": {"inst_key": "K2", "symbol": "S2", "side": "sell", "qty": 50, "price": "10.5",
                "tag": "b", "id": "P17180000001230001", "status": "open", "filled": 0, "avg": null,
                "day": "2025-01-30"}},
      "acc-1": {"P17180000001230003": {"inst_key": "K1", "symbol": "S1", "side": "buy", "qty": 75, "price": "101",
                "tag": "c", "id": "P17180000001230003", "status": "complete", "filled": 75, "avg": "100.05",
                "day": "2025-01-31"},
                "P17180000001230002": {"inst_key": "K1", "symbol": "S1", "side": "buy", "qty": 75, "price": "90",
                "tag": "a", "id": "P17180000001230002", "status": "open", "filled": 0, "avg": null,
                "day": "2025-01-31"}},
      "acc-3": {}},
    "pos": {"acc-1": {"K1": {"qty": 75, "avg": "100.05", "symbol": "S1"}, "K9": {"qty": 0, "avg": "7", "symbol": "S9"}}},
    "quotes": {"K1": {"bid": "99.95", "ask": "100.05", "ltp": null, "src": "ws", "day": "2025-01-31"}}})");
  store.kv().put(STATE_KEY, earlier);
  // Rebuilds the document from the live books by walking them in their own order, so comparing the
  // dumped text checks both content and sequence. An account gets its object before its orders are
  // added, so one without orders still appears.
  auto held = [](PaperExchange& ex) {
    Json books = Json::object();
    for (const auto& [acct, book] : ex.orders) {
      Json& mine = books[acct] = Json::object();
      for (const auto& [id, rec] : book) mine[id] = rec;
    }
    Json positions = Json::object();
    for (const auto& [acct, book] : ex.pos)
      for (const auto& [key, rec] : book) positions[acct][key] = rec;
    return Json{{"orders", books}, {"pos", positions}};
  };
  // Quotes are left out because they are checked on their own.
  const Json expected{{"orders", earlier["orders"]}, {"pos", earlier["pos"]}};
  {
    Desk desk;
    desk.ex.attach(store);
    EXPECT_EQ(dumps(held(desk.ex)), dumps(expected));
    EXPECT_EQ(*desk.ex.quotes.find("K1"), (Quote{Decimal("99.95"), Decimal("100.05"), std::nullopt, Decimal("0.05"),
                                                 std::nullopt, "ws"}));
    EXPECT_EQ(raw(), dumps(earlier));  // nothing is written until a change
    desk.ex.set_quote("K7", quote("1", "2", nullptr));  // the first save moves every record to its row
    Json now = earlier;
    now["quotes"]["K7"] = Json{{"bid", "1"}, {"ask", "2"}, {"ltp", nullptr}, {"src", "broker"}, {"day", "2025-01-31"}};
    // Read back through saved_state, the document and the rows together give the same state as
    // before, plus the new quote.
    EXPECT_EQ(raw(), dumps(now));
    const std::string doc = store.sql().one("SELECT v FROM kv WHERE k='paper_exchange'")->at("v");
    // The stored ids all begin with "P1718", so finding none shows that the orders have left the
    // document.
    EXPECT_EQ(doc.find("P1718"), std::string::npos) << doc;
    EXPECT_EQ(store.sql().one("SELECT count(*) AS n FROM paper_orders")->at("n"), 3);
    // The position closed to zero has its row too.
    EXPECT_EQ(store.sql().one("SELECT count(*) AS n FROM paper_positions")->at("n"), 2);
  }
  // This desk loads from the rows, where the first one loaded from the document; both must hold
  // the same.
  Desk again;
  again.ex.attach(store);
  EXPECT_EQ(dumps(held(again.ex)), dumps(expected));
  EXPECT_EQ(again.ex.quotes.size(), 2u);
  // Changes after the carry-over keep each record in its place.
  again.cancel("P17180000001230002");
  Desk third;
  third.ex.attach(store);
  Json after = expected;
  // Only the status changes, in place, so a cancelled order that moved to the end of its book
  // would fail the comparison.
  after["orders"]["acc-1"]["P17180000001230002"]["status"] = "cancelled";
  EXPECT_EQ(dumps(held(third.ex)), dumps(after));
}

// A save that fails must not undo or refuse the order: it is accepted and held in memory, and the
// log gets a warning.
TEST_F(Saved, FailedSaveIsLoggedAndKeepsTheState) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(log::make_formatter());
  log::add_sink(sink);
  Desk desk;
  desk.ex.attach(store);
  // Dropped only after attaching, so that loading succeeds and the save made by the next order is
  // the one to fail.
  store.sql().x("DROP TABLE kv");
  OrderAck ack = desk.place(NIFTY, "buy", 75, "100");
  // The sink writes into the local stream, so it has to be taken out of the log before that stream
  // ends.
  log::remove_sink(sink);
  EXPECT_TRUE(ack.ok);
  EXPECT_EQ(desk.book().size(), 1u);
  EXPECT_NE(out.str().find("WARNING executor.paper: paper exchange not saved: "), std::string::npos) << out.str();
}

// ---- the driver

TEST(PaperDriver, Attributes) {
  Paper p;
  EXPECT_EQ(p.name, "paper");
  EXPECT_EQ(p.label, "Paper (simulated)");
  EXPECT_EQ(p.login_kind, "none");
  EXPECT_TRUE(p.cred_fields.empty());
  EXPECT_EQ(p.rules, (BrokerRules{40, "alnum_dash", 50}));
  // The space and the exclamation mark are dropped first and the length is cut afterwards: six
  // characters are left of the prefix, so 34 of the 50 x fit into 40.
  EXPECT_EQ(p.make_tag("a b-c_d!" + std::string(50, 'x')), "ab-c_d" + std::string(34, 'x'));
  // The registry must give out a paper driver under this name.
  const BrokerDriver& registered = get("paper");
  EXPECT_NE(dynamic_cast<const Paper*>(&registered), nullptr);
}

TEST(PaperDriver, Requests) {
  Paper p;
  Account a{"acc-9", "paper"};
  Order o{"r", NIFTY, Side::buy, 75, Decimal("100.50")};
  // Deliberately the row of another instrument than the order's: the body below takes inst_key
  // from the order and symbol from the row, and mixing them up would show.
  MasterRow sym = p.symbol_for(BANK, {});
  EXPECT_EQ(sym, (MasterRow{BANK.key(), BANK.label(), "", "43210"}));
  EXPECT_EQ(p.symbol_for(NIFTY, {}).exch_token, "");

  Request place = p.place(a, o, sym);
  EXPECT_EQ(place.method, "POST");
  EXPECT_EQ(place.url, "paper://place");
  EXPECT_EQ(place.headers, (Headers{{"X-Paper-Account", "acc-9"}}));
  EXPECT_EQ(place.json->dump(), Json::parse(R"({"inst_key": "NFO|NIFTY|CE|2025-01-30|23000",
      "symbol": "BANKNIFTY 2025-01-29 48000 PE", "side": "buy", "qty": 75, "price": "100.5", "tag": ""})").dump());
  o.price = Decimal("100.00");
  EXPECT_EQ(p.place(a, o, sym).json->at("price"), "100");

  // The order says 75 at 100, but the request must carry the new quantity and price passed beside
  // it.
  Request mod = p.modify(a, "P1", o, sym, 150, Decimal("99.90"));
  EXPECT_EQ(mod.method + " " + mod.url, "PUT paper://modify/P1");
  EXPECT_EQ(mod.json->dump(), R"({"qty":150,"price":"99.9"})");
  Request can = p.cancel(a, "P1", o, sym);
  EXPECT_EQ(can.method + " " + can.url, "DELETE paper://cancel/P1");
  EXPECT_FALSE(can.json);
  // The three reads differ only in their address: each is a GET with the account header and no
  // body.
  for (auto [r, url] : {std::pair{p.order_book(a), "paper://orders"}, {p.positions(a), "paper://positions"},
                        {p.margin(a), "paper://margin"}}) {
    EXPECT_EQ(r.method + " " + r.url, std::string("GET ") + url);
    EXPECT_EQ(r.headers, place.headers);
    EXPECT_FALSE(r.json);
  }
  // With no rows the body is an empty list, not an absent body, because the quote route accepts
  // only a list.
  EXPECT_EQ(p.quote(a, {})->json, Json::array());
}

// Builds a reply by hand; an empty optional stands for a reply without readable JSON.
Response resp(int status, std::optional<Json> json) {
  Response r;
  r.status = status;
  r.json = std::move(json);
  return r;
}

TEST(PaperDriver, ReplyParsers) {
  Paper p;
  EXPECT_EQ(p.parse_place(resp(200, Json{{"status", "ok"}, {"order_id", "P1"}})), (OrderAck{true, "P1"}));
  // Success without an order id is still success; a caller must check the id before using it.
  EXPECT_EQ(p.parse_place(resp(200, Json{{"status", "ok"}})), (OrderAck{true, std::nullopt}));
  EXPECT_EQ(p.parse_place(resp(400, Json{{"status", "error"}, {"message", "order not open"}})),
            (OrderAck{false, std::nullopt, "order not open"}));
  // With no message to pass on, the driver supplies its own text.
  EXPECT_EQ(p.parse_place(resp(500, std::nullopt)), (OrderAck{false, std::nullopt, "paper error"}));

  auto book = p.parse_order_book(resp(200, Json::parse(R"({"orders": [
      {"id": "P2", "status": "open", "qty": 75, "filled": 0, "avg": null, "price": "10.5", "side": "sell"}]})")));
  ASSERT_EQ(book.size(), 1u);
  OrderState want{"P2", BrokerStatus::open, 75, 0, std::nullopt, Decimal("10.5"), Side::sell};
  EXPECT_EQ(book[0], want);
  // A missing list, a missing body and a null map all read as empty instead of throwing.
  EXPECT_TRUE(p.parse_order_book(resp(200, Json::object())).empty());
  EXPECT_TRUE(p.parse_positions(resp(200, std::nullopt)).empty());
  EXPECT_TRUE(p.parse_quote(resp(200, Json{{"quotes", nullptr}}), {}).empty());
  EXPECT_EQ(p.parse_margin(resp(200, Json{{"available", "1000000"}})),
            (Funds{Decimal(1000000), std::nullopt, std::nullopt}));
}

// The whole contract for a paper account: place, book, positions and funds.
TEST(PaperDriver, ThroughTheContract) {
  Desk desk;
  desk.ex.set_quote(NIFTY.key(), quote("99", "100", "99.5"));
  // Stands in for the network by answering from the desk's exchange. The desk is held by reference
  // and must outlive each run.
  Send send = [&desk](Request r) -> awaitable<Response> { co_return desk.ex.handle(r); };
  boost::asio::io_context io;
  const Paper& drv = desk.drv;
  Order o{"r", NIFTY, Side::buy, 75, Decimal("101")};
  OrderAck ack = test::run(io, drv.fetch_place(desk.acct, o, drv.symbol_for(NIFTY, {}), send));
  ASSERT_TRUE(ack.ok);
  auto book = test::run(io, drv.fetch_order_book(desk.acct, send));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].avg_price, Decimal(100));
  // The order filled on placing, against an ask of 100, so there is nothing left to cancel. The
  // refusal comes back as an ack and does not throw.
  OrderAck refused = test::run(io, drv.fetch_cancel(desk.acct, *ack.broker_order_id, o, MasterRow{}, send));
  EXPECT_EQ(refused, (OrderAck{false, std::nullopt, "order not open"}));
  auto ps = test::run(io, drv.fetch_positions(desk.acct, send));
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].net_qty, 75);
  Funds f = test::run(io, drv.fetch_margin(desk.acct, send));
  EXPECT_EQ(f.available, Decimal(1000000));
  ASSERT_TRUE(f.detail);
  EXPECT_EQ(f.detail->at("std").size(), 7u);
  // The 75 bought at the ask of 100 make 7500; the limit of 101 plays no part.
  EXPECT_EQ(f.detail->at("std")[1], (Json{{"key", "used"}, {"label", "Margin used"}, {"value", "7500"}}));
}

// A reader that keeps its copy of the book and reads only what changed holds,
// after every step, exactly what a whole read gives: a fill on place, a
// partly filled order carried over and then filled by a read, a cancel, and
// a whole answer whenever a change cannot be merged.
TEST_F(Saved, ReadOfChangesEqualsTheWholeBook) {
  // Makes a stored order record. Writing it straight into the state allows a partial fill, 25 of
  // 75, where the orders placed in these tests fill whole.
  auto rec = [](const char* id, const char* status, std::int64_t filled, Json avg) {
    return Json{{"inst_key", NIFTY.key()}, {"symbol", NIFTY.label()}, {"side", "buy"}, {"qty", 75}, {"price", "100"},
                {"tag", "t0"}, {"id", id}, {"status", status}, {"filled", filled}, {"avg", avg},
                {"day", "2025-01-31"}};
  };
  store.kv().put(STATE_KEY, Json{{"orders", {{"acc-1", {{"P1", rec("P1", "open", 25, "99")},
                                                    {"P2", rec("P2", "complete", 75, "98")}}}}},
                            {"pos", Json::object()},
                            {"quotes", Json::object()}});
  Desk desk;
  desk.ex.attach(store);
  // The ask of 101 is above P1's limit of 100, so P1 stays partly filled for now.
  desk.ex.set_quote(NIFTY.key(), quote("100.5", "101", nullptr));
  BookCopy copy;
  // Reads the changes into the copy; the answer's records and whether it was whole.
  auto read = [&] {
    // The changes are read before the whole book used for comparison, so any fill due now is
    // caused, and must be reported, by the read of changes.
    BookChanges changes = desk.drv.parse_order_book_since(desk.send(*desk.drv.order_book_since(desk.acct, copy.mark())));
    // Noted before the changes are moved into the copy, which may leave them empty.
    std::pair<std::size_t, bool> seen{changes.orders.size(), changes.whole};
    copy.take(std::move(changes));
    EXPECT_EQ(copy.orders(), desk.book());
    return seen;
  };
  using Seen = std::pair<std::size_t, bool>;
  EXPECT_EQ(read(), (Seen{2, true}));  // no mark yet: the whole book
  EXPECT_EQ(copy.orders()[0].filled_qty, 25);
  EXPECT_EQ(copy.orders()[0].status, BrokerStatus::open);

  std::string filled = desk.place_id(NIFTY, "buy", 75, "101");  // fills on place
  EXPECT_EQ(read(), (Seen{1, false}));
  EXPECT_EQ(copy.orders().back().broker_order_id, filled);
  EXPECT_EQ(copy.orders().back().status, BrokerStatus::complete);
  std::string resting = desk.place_id(NIFTY, "buy", 75, "100");
  std::string later = desk.place_id(NIFTY, "buy", 30, "99");
  // The earlier new order changes after the later one was placed: the answer
  // still lists them in the book's order.
  EXPECT_TRUE(desk.modify(resting, 60, "100").ok);
  // One entry for each of the two orders, although the first was both placed and modified since
  // the last read.
  EXPECT_EQ(read(), (Seen{2, false}));
  EXPECT_EQ(copy.orders()[3].broker_order_id, resting);
  EXPECT_EQ(copy.orders()[3].qty, 60);
  EXPECT_EQ(copy.orders()[4].broker_order_id, later);
  EXPECT_EQ(read(), (Seen{0, false}));  // nothing changed

  // The read itself fills the partly filled order and the resting one.
  desk.ex.set_quote(NIFTY.key(), quote("99.5", "100", nullptr));
  // The ask of 100 reaches the two limits of 100 but not the later order's 99, so exactly two
  // records change.
  EXPECT_EQ(read(), (Seen{2, false}));
  EXPECT_EQ(copy.orders()[0].filled_qty, 75);
  EXPECT_EQ(copy.orders()[0].status, BrokerStatus::complete);
  EXPECT_EQ(copy.orders()[3].status, BrokerStatus::complete);
  EXPECT_TRUE(desk.cancel(later).ok);
  EXPECT_EQ(read(), (Seen{1, false}));
  EXPECT_EQ(copy.orders().back().status, BrokerStatus::cancelled);

  // A mark the exchange cannot lead on from gets the whole book.
  BookCopy stale;
  // Some of these do not have the form of a mark and others carry numbers that do not fit this
  // exchange's state. Each gets a whole answer, not an error or an empty list of changes.
  for (const char* mark : {"x", "1", "0.0", "99999999.1", "1.99999999"}) {
    stale.replace({}, mark);
    SCOPED_TRACE(mark);
    EXPECT_TRUE(desk.drv.parse_order_book_since(desk.send(*desk.drv.order_book_since(desk.acct, stale.mark()))).whole);
  }
  Desk other;  // another exchange's marks are no state of this one
  other.ex.attach(store);
  EXPECT_TRUE(other.drv.parse_order_book_since(other.send(*other.drv.order_book_since(other.acct, copy.mark()))).whole);
  desk.ex.attach(store);  // loaded afresh: a new era
  // All five orders come again although none has changed, because the old mark no longer counts
  // after the reload.
  EXPECT_EQ(read(), (Seen{5, true}));
  // The next day's first save drops yesterday's finished orders: whole again.
  desk.day = "2025-02-01";
  std::string today = desk.place_id(FUT, "buy", 1, "1");
  // All five earlier orders were complete or cancelled, so only today's is left. Changes alone
  // could not tell the copy to drop the others, hence the whole answer.
  EXPECT_EQ(read(), (Seen{1, true}));
  EXPECT_EQ(copy.orders()[0].broker_order_id, today);
}

// Through the contract a paper copy is brought up to date by its changes,
// and a copy of a broker that reads its book whole only is read whole.
TEST(PaperDriver, RefreshOfTheBookCopy) {
  Desk desk;
  desk.ex.set_quote(NIFTY.key(), quote("99", "100", "99.5"));
  std::vector<std::string> urls;
  Send send = [&](Request r) -> awaitable<Response> {
    // Keeps each address in turn, which shows whether the driver asked for changes or for the
    // whole book.
    urls.push_back(r.url);
    co_return desk.ex.handle(r);
  };
  boost::asio::io_context io;
  BookCopy copy;
  test::run(io, desk.drv.refresh_order_book(desk.acct, copy, send));
  // Copied now, because the next refresh moves the copy on to a new mark while the check below
  // needs this one.
  const std::string first = copy.mark();
  std::string id = desk.place_id(NIFTY, "buy", 75, "101");
  test::run(io, desk.drv.refresh_order_book(desk.acct, copy, send));
  EXPECT_EQ(urls, (std::vector<std::string>{"paper://orders?since=", "paper://orders?since=" + first}));
  ASSERT_EQ(copy.orders().size(), 1u);
  EXPECT_EQ(copy.orders()[0].broker_order_id, id);
  EXPECT_EQ(copy.orders()[0].status, BrokerStatus::complete);

  // A failed read leaves the copy as it was.
  Send down = [](Request) -> awaitable<Response> { co_return Response{503, std::nullopt, "down", {}}; };
  const std::string mark = copy.mark();
  // The reader gets an error, while mark and orders stay, so a later refresh can go on from the
  // same point.
  EXPECT_THROW(test::run(io, desk.drv.refresh_order_book(desk.acct, copy, down)), BrokerError);
  EXPECT_EQ(copy.mark(), mark);
  EXPECT_EQ(copy.orders().size(), 1u);

  // A paper driver that offers no request for changes, so refresh_order_book has to fall back on
  // the plain book request.
  struct WholeOnly : Paper {
    std::optional<Request> order_book_since(const Account&, const std::string&) const override {
      return std::nullopt;
    }
  } whole;
  urls.clear();
  desk.place_id(NIFTY, "buy", 75, "101");
  test::run(io, whole.refresh_order_book(desk.acct, copy, send));
  EXPECT_EQ(urls, std::vector<std::string>{"paper://orders"});
  EXPECT_EQ(copy.orders(), desk.book());
  // A whole read of this kind brings no mark, and the old one must go: it would no longer describe
  // what the copy holds.
  EXPECT_EQ(copy.mark(), "");
}

}  // namespace
}  // namespace executor::brokers
