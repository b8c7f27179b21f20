// Manual orders on a live account against a fake broker (rows placed at the
// user's price one after another, unclear answers found later by tag), orders
// and positions made outside the executor taken into its books, and plans
// held for confirmation answered by the user.
#include <gtest/gtest.h>

#include "executor/accounts/live_switch.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "tests/support/broker_venue.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"

namespace executor {
namespace test_manual_orders {

using test::Received;
using test::Reply;

// Both contracts expire on 2026-03-26, well after TODAY, so rows on them pass the expiry check
// that stops the contract of 2026-03-01 further down.
const Instrument CALL("NFO", "NIFTY", "CE", "2026-03-26", "22000", 75);
const Instrument PUT("NFO", "NIFTY", "PE", "2026-03-26", "22000", 75);
const std::string BROKER = "testbroker";
// Bulk adoption compares an entry's placing day with the engine's current day, so this has to
// agree with the date the test environment's clock shows.
const std::string TODAY = "2026-03-02";

// The test broker with what outside orders carry: exchange tokens, prices,
// placing days, and the message of an accepted order. A place reply without
// an order id or message cannot be read.
struct OutsideDriver : test::TestDriver {
  using TestDriver::TestDriver;
  // The unreadable check runs before the base parser and applies to status 200 alone: a 200 with
  // just {"status": "ok"} throws, while a 400 or 503 goes on to the base parser.
  OrderAck parse_place(const Response& resp) const override {
    const Json& b = brokers::body(resp);
    if (resp.status == 200 && !b.contains("order_id") && !b.contains("message"))
      throw brokers::BrokerError("Test broker: the reply could not be read");
    OrderAck ack = TestDriver::parse_place(resp);
    // The message is copied for accepted orders only, so a refusal keeps whatever text the base
    // parser gave it.
    if (ack.ok) ack.message = b.value("message", "");
    return ack;
  }
  std::vector<OrderState> parse_order_book(const Response& resp) const override {
    std::vector<OrderState> out = TestDriver::parse_order_book(resp);
    const Json& data = reader::list_at(brokers::body(resp), "data");
    // Entries are matched by index, which relies on the base parser returning one state for each
    // element of "data" in the same order. If it skipped an element, every later token and price
    // would land on the wrong order.
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Json& e = data[i];
      // An entry without the key leaves exch_token at its default, and the "no token" lookup
      // depends on that to end as instrument_unknown.
      if (e.contains("token")) out[i].exch_token = reader::text(e["token"]);
      out[i].exch = e.value("exch", "");
      // The value is fetched as Json so that dec() gets it in either form the tests use, the text
      // "101.5" or the number 0.
      out[i].price = dec(e.value("price", Json()));
      out[i].avg_price = dec(e.value("avg", Json()));
      out[i].placed_on = e.value("placed_on", "");
    }
    return out;
  }
};

// The venue of these tests: the two contracts (exchange tokens E1 and E2),
// the positions it reports, and the book reads made before each place call.
class Venue : public test::Venue {
 public:
  // The helpers entry() and position() name contracts by E1 and E2. Neither row has E9, which is
  // why tests use that token for an unknown instrument.
  explicit Venue(const test::TempDir& dir)
      : test::Venue(dir, {{CALL.key(), "NIFTYCE", "T1", "E1", 75, dec("0.05"), 0},
                          {PUT.key(), "NIFTYPE", "T2", "E2", 75, dec("0.05"), 0}}) {
    // Stores the read counter as it stands when a place call arrives, so the vector shows how
    // reads and places interleave. The hooks capture this, so the object has to stay where it was
    // built.
    placing = [this](const Json&) { reads_at_place.push_back(reads); };
    fake.on("GET", "/positions", [this](const Received&) {
      std::lock_guard lock(mu);
      return Reply::json({{"data", positions}});
    });
  }

  // Decodes the body of every order sent, in the order the fake recorded the requests. Refused or
  // unanswered places are in the list too, as it looks at requests and not at replies.
  std::vector<Json> placed() const {
    std::vector<Json> out;
    for (const Received& r : fake.requests())
      if (r.method == "POST" && r.path() == "/orders") out.push_back(loads(r.body));
    return out;
  }

  // The handler reads this at request time, so a test changes what the broker reports simply by
  // assigning it between calls.
  Json positions = Json::array();
  std::vector<int> reads_at_place;  // book reads made before each place call
};

// An engine with a live account L1 on the venue and a paper account P1.
class Manual : public ::testing::Test {
 protected:
  // The driver is installed before L1 is added, because the account names it through BROKER. Both
  // the driver and its instrument list point at the fake's origin, so the venue has to exist
  // first.
  Manual() {
    auto d = std::make_unique<OutsideDriver>(BROKER, "Test broker", venue.fake.origin());
    d->masters = {venue.fake.origin() + "/master.csv"};
    brokers::install_driver(BROKER, std::move(d));
    env.add_strategy("s1", Json{{"code", "ABCD"}});
    env.acc_env.add("L1", BROKER, Json::object(), Json{{"access_token", "t1"}});
    env.add_paper("P1");
    env.record();
    // Made before the tests, so its first-sight notice is not theirs.
    env.engine.registry().strategy("manual", "Manual", "manual");
    env.rec.events.clear();
  }

  // Writes the rows to the store without sending anything; a test then hands them to
  // _execute_manual. Every call uses the alert id "m1", so rows are told apart by order_ref.
  std::vector<OrderRow> journal(std::vector<Planned> planned, const std::string& acct = "L1") {
    return env.placement().journal("m1", env.engine.registry().strategy("manual", "Manual", "manual"), acct, planned, "NRML");
  }
  // Reads the row back from the store, so a test checks what was saved and not the object
  // journal() returned. The result is dereferenced unchecked: the ref has to exist.
  OrderRow row(const std::string& ref) {
    return OrderRow::from_row(*env.store.sql().one("SELECT * FROM orders WHERE order_ref=?", {ref}));
  }
  // Sorted by insertion, so back() is the newest record and [0] the oldest.
  std::vector<Row> audits(const std::string& what) {
    return env.store.sql().q("SELECT * FROM audit WHERE what=? ORDER BY rowid", {what});
  }
  // Gives 0 both for a missing row and for a row holding 0. A test that must prove no row exists
  // has to query the table itself.
  std::int64_t book_qty(const std::string& sid, const Instrument& inst = CALL) {
    auto r = env.store.sql().one("SELECT qty FROM book WHERE strategy=? AND account_ref='L1' AND inst_key=?",
                                 {sid, inst.key()});
    return r ? reader::to_int(reader::member(*r, "qty")) : 0;
  }
  // A book row of the call at 90 that has already realized 12.5.
  void held_with_history(const std::string& sid, std::int64_t qty) {
    // The average and realized amount are written by a separate UPDATE, which filters by strategy
    // alone and so would change every book row that strategy has.
    env.set_book(sid, "L1", CALL.key(), qty, CALL.to_dict());
    env.store.sql().x("UPDATE book SET avg_price='90', realized='12.5' WHERE strategy=?", {sid});
  }
  // The id is Json so that a test can pass a number as well as text. The pair holds the row found,
  // or no row and the reason why.
  std::pair<std::optional<OrderRow>, std::string> outside(const Json& id, const std::string& acct = "L1") {
    return env.run(env.tracking().outside_order(acct, id));
  }

  // Members are built in this order and destroyed in reverse: the environment variable is handled
  // before the engine exists, the venue needs the directory, and the engine is gone before the
  // venue it talks to.
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::TempDir dir;
  Venue venue{dir};
  test::EngineEnv env;
};

Planned buy(const Instrument& inst = CALL, std::int64_t qty = 75) {
  return Planned{inst, Side::buy, qty, Purpose::open, Json::object()};
}

// ---- manual order execution

TEST_F(Manual, APricedCallPlacesEachRowAtThePriceAndReadsTheBookOnlyAfterPlacedRows) {
  // Counts place calls across rows; the lambda holds it by reference, so it has to live until the
  // run below has ended.
  int calls = 0;
  venue.place = [&calls](test::Venue& v, const Received& r) {
    // The second row's reply cannot be read.
    return ++calls == 2 ? Reply::json({{"status", "ok"}}) : Venue::accept(v, r);
  };
  auto rows = journal({buy(), buy(PUT), buy()});
  // The unreadable reply to the second row throws inside the driver. That row becomes failed with
  // the exception's text as its message, and the loop still goes on to the third.
  env.run(env.operations()._execute_manual(rows, dec("150.5")));

  std::vector<std::string> statuses;
  for (const OrderRow& r : rows) statuses.push_back(std::string(text(row(r.order_ref).status)));
  EXPECT_EQ(statuses, (std::vector<std::string>{"open", "failed", "open"}));
  EXPECT_EQ(row(rows[1].order_ref).message, "Test broker: the reply could not be read");
  for (const OrderRow& r : rows) EXPECT_EQ(row(r.order_ref).price, "150.5");
  for (const Json& body : venue.placed()) EXPECT_EQ(body["price"], "150.5");
  // A book read after the first and the third row only, no quote, no notice.
  EXPECT_EQ(venue.reads_at_place, (std::vector<int>{0, 1, 1}));
  // Traced: row 1 is placed at 0 reads and followed by read 1; row 2 is placed at 1 and fails, so
  // no read follows; row 3 is placed at 1 and followed by read 2.
  EXPECT_EQ(venue.reads, 2);
  EXPECT_EQ(venue.count("POST", "/quote"), 0u);
  EXPECT_TRUE(env.rec.of("notice").empty()) << dumps(Json(env.rec.of("notice")));
}

// Runs one priced row against each kind of answer and checks the status and message stored when
// the call returns. The 503 ends as open at once, while the dropped connection stays unknown until
// another book read.
TEST_F(Manual, EachAnswerToAPricedPlaceLeavesItsStatusWithoutANotice) {
  struct Case {
    std::string name;
    Venue::Place place;
    std::string status, message;  // right after the call
    bool found_later;             // a later read finds it by its tag
  };
  const std::vector<Case> cases = {
      {"accepted with a status sentence",
       [](test::Venue& v, const Received& r) {
         return Reply::json({{"order_id", v.take(r)}, {"message", "Order placed successfully."}});
       },
       "open", "", false},
      {"accepted with a message",
       [](test::Venue& v, const Received& r) {
         // The blanks and line break around an accepted order's message are trimmed before it is
         // stored, while the refusal below keeps its text exactly as sent.
         return Reply::json({{"order_id", v.take(r)}, {"message", "  queued at NSE \n"}});
       },
       "open", "queued at NSE", false},
      {"refused",
       [](test::Venue&, const Received&) {
         return Reply::json({{"message", " Insufficient  margin\n"}}, 400);
       },
       "rejected", " Insufficient  margin\n", false},
      // The broker may hold an order whose answer is unclear: it is looked
      // for by tag, not called rejected.
      {"server failure",
       [](test::Venue& v, const Received& r) {
         // The venue takes the order before the failure is sent, so the book really holds it and a
         // read can match it by tag.
         v.take(r);
         return Reply::json({{"message", "gateway busy"}}, 503);
       },
       "open", "no clear reply: gateway busy", false},
      {"dropped connection",
       [](test::Venue& v, const Received& r) -> Reply {
         // Taking the order first and then throwing gives the hardest case: the order exists at
         // the broker, but the executor has neither an id nor a reply.
         v.take(r);
         throw std::runtime_error("the broker hangs up");
       },
       "unknown", "no reply: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the orders of earlier cases. The last case expects the id B1 although other cases had
    // orders taken before it, so the numbering depends on this reset too.
    venue.book = Json::array();
    venue.place = c.place;
    auto rows = journal({buy()});
    env.run(env.operations()._execute_manual(rows, dec("99")));
    OrderRow r = row(rows[0].order_ref);
    EXPECT_EQ(text(r.status), c.status);
    // Compares the beginning only, because some messages end in text of the failure itself, such
    // as what follows "no reply: ".
    EXPECT_EQ(r.message.substr(0, c.message.size()), c.message);
    if (c.found_later) {
      // The row has no broker id yet, so this read finds the order by its tag and then stores the
      // id B1 with the open status.
      env.run(env.engine.tracking().read_and_apply("L1"));
      EXPECT_EQ(row(rows[0].order_ref).status, OrderStatus::open);
      EXPECT_EQ(row(rows[0].order_ref).broker_order_id, "B1");
    }
    EXPECT_TRUE(env.rec.of("notice").empty()) << dumps(Json(env.rec.of("notice")));
  }
}

TEST_F(Manual, AnExpiredContractOrAnUnreadableRowFailsWithoutABrokerCallAndTheNextRowGoes) {
  // Expired one day before the test date of 2026-03-02.
  const Instrument old("NFO", "NIFTY", "CE", "2026-03-01", "22000", 75);
  auto rows = journal({buy(old), buy(), buy()});
  env.store.sql().x("UPDATE orders SET inst='not an instrument' WHERE order_ref=?", {rows[1].order_ref});
  // Reloads the row so that the vector given to the executor carries the broken instrument text
  // too, and not just the table.
  rows[1] = row(rows[1].order_ref);
  env.run(env.operations()._execute_manual(rows, dec("99")));
  EXPECT_EQ(row(rows[0].order_ref).status, OrderStatus::failed);
  EXPECT_EQ(row(rows[0].order_ref).message, "contract expired on 2026-03-01");
  EXPECT_EQ(row(rows[1].order_ref).status, OrderStatus::failed);
  // The first 12 characters are exactly "not placed: "; what follows is the detail of the error
  // and is left open.
  EXPECT_EQ(row(rows[1].order_ref).message.substr(0, 12), "not placed: ");
  EXPECT_EQ(row(rows[2].order_ref).status, OrderStatus::open);
  EXPECT_EQ(venue.placed().size(), 1u);
  // One place call, made at 0 reads: neither of the two failed rows caused a book read.
  EXPECT_EQ(venue.reads_at_place, (std::vector<int>{0}));
  EXPECT_TRUE(env.rec.of("notice").empty()) << dumps(Json(env.rec.of("notice")));
}

TEST_F(Manual, AnUnpricedCallGoesThroughTheStandardSender) {
  auto rows = journal({buy()});
  // With no price given, the row is priced from a quote: one quote request is made here, where the
  // priced call above made none.
  env.run(env.operations()._execute_manual(rows, std::nullopt));
  OrderRow r = row(rows[0].order_ref);
  EXPECT_EQ(r.status, OrderStatus::open);
  EXPECT_EQ(venue.count("POST", "/quote"), 1u);
  EXPECT_EQ(r.price, "102.55");  // the quote's ask plus the buffer
}

// ---- outside orders

Json entry(const std::string& id, const std::string& status, const Json& extra = Json::object()) {
  Json e = {{"id", id},    {"status", status}, {"qty", 75},     {"filled", 0},     {"side", "buy"},
            {"tag", "X1"}, {"token", "E1"},    {"exch", "NFO"}, {"price", "101.5"}};
  e.update(extra);
  return e;
}

TEST_F(Manual, AnOutsideOrderIsAdoptedAsAManualOrderWithoutAnEvent) {
  struct Case {
    std::string name;
    Json entry;
    std::string status;
    std::int64_t filled;
    Json price;
  };
  // A broker price of 0 is stored as null, not as a limit of zero. The partly filled order keeps
  // its limit of 101.5 as price, although its fills averaged 101.
  const std::vector<Case> cases = {
      {"pending", entry("1001", "pending"), "open", 0, "101.5"},
      {"cancelled", entry("1002", "cancelled", {{"price", 0}}), "cancelled", 0, nullptr},
      {"partly filled", entry("1003", "open", {{"qty", 100}, {"filled", 40}, {"avg", "101"}}), "open", 40, "101.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venue.book = Json::array({c.entry});
    // Moves past the five seconds for which a non-empty book is reused; otherwise the second case
    // would be looked up in the first case's book.
    env.mono_s += 10;
    const std::size_t events = env.rec.events.size();
    auto [found, reason] = outside(c.entry["id"]);
    ASSERT_TRUE(found) << reason;
    EXPECT_EQ(reason, "");
    Row r = *env.store.sql().one("SELECT * FROM orders WHERE order_ref=?", {found->order_ref});
    EXPECT_EQ(r["alert_id"], "broker_adopted:" + c.entry["id"].get<std::string>());
    EXPECT_EQ(r["strategy"], "manual");
    EXPECT_EQ(r["inst_key"], CALL.key());
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["product"], "NRML");
    EXPECT_EQ(r["purpose"], "open");
    EXPECT_EQ(r["price"], c.price);
    EXPECT_EQ(r["filled_qty"], c.filled);
    // Fills found at adoption are marked as applied straight away, so later reads book only what
    // is filled beyond them.
    EXPECT_EQ(r["applied_qty"], c.filled);
    EXPECT_EQ(r["broker_order_id"], c.entry["id"]);
    EXPECT_EQ(env.rec.events.size(), events);  // adoption announces nothing
    Json audit = loads(audits("broker_order_adopted").back()["detail"].get<std::string>());
    EXPECT_EQ(audit,
              (Json{{"account", "L1"}, {"order_id", c.entry["id"]}, {"inst", CALL.key()}, {"status", c.status}}));
  }
  // Fills made before the adoption leave the positions book alone.
  EXPECT_EQ(env.store.sql().q("SELECT * FROM book").size(), 0u);
  // A later fill is booked with the order's side.
  venue.book[0]["filled"] = 70;
  venue.book[0]["avg"] = "101";
  env.run(env.engine.tracking().read_and_apply("L1", true));
  // The order was adopted with 40 filled and 40 applied; the broker now reports 70, so 70 - 40 =
  // 30 is added to the manual strategy.
  EXPECT_EQ(book_qty("manual"), 30);
}

TEST_F(Manual, AnOrderTheExecutorKnowsIsReturnedAndNeverAdoptedAgain) {
  // A finished order still counts as known: the lookup is answered from the store with no book
  // read, and the number 1001 matches the stored text "1001".
  env.add_order("o1", "s1", "L1", CALL.key(), "buy", 75, Json{{"status", "complete"}, {"broker_order_id", "1001"}});
  // Has the same broker id as an entry in L1's book but belongs to L2, which shows that ids are
  // matched within one account.
  env.add_order("o2", "s1", "L2", CALL.key(), "buy", 75, Json{{"broker_order_id", "1002"}});
  venue.book = Json::array({entry("1001", "open"), entry("1002", "open")});
  auto [own, reason] = outside(1001);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->order_ref, "o1");
  EXPECT_EQ(venue.reads, 0);
  // Another account's order with that id does not count.
  auto [adopted, r2] = outside("1002");
  ASSERT_TRUE(adopted);
  EXPECT_NE(adopted->order_ref, "o2");
  EXPECT_EQ(adopted->account_ref, "L1");
}

TEST_F(Manual, OutsideLookupsThatFindNothingWriteNothing) {
  // With no broker id on this row, the lookup of "" below also proves that an empty id matches
  // neither such a row nor a book entry without an id.
  env.add_order("o1", "s1", "L1", CALL.key(), "buy", 75);  // not at the broker yet: no broker id
  struct Case {
    std::string name;
    Json book;
    Json id;
    std::string reason;
  };
  // Ids are compared as exact text, so "01001" and " 1001" do not match "1001". Once an entry is
  // found, a missing token or side still stops the adoption.
  const std::vector<Case> cases = {
      {"unknown id", Json::array({entry("1001", "open")}), "1002", "order_not_found"},
      {"leading zero", Json::array({entry("1001", "open")}), "01001", "order_not_found"},
      {"blank around", Json::array({entry("1001", "open")}), " 1001", "order_not_found"},
      {"unknown token", Json::array({entry("1001", "open", {{"token", "E9"}})}), "1001", "instrument_unknown"},
      {"no token", Json::array({entry("1001", "open", {{"token", nullptr}})}), "1001", "instrument_unknown"},
      {"no side", Json::array({entry("1001", "open", {{"side", ""}})}), "1001", "side_unknown"},
      {"no id", Json::array({entry("", "open")}), "", "order_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venue.book = c.book;
    // entry() can only set the token to null, so the key is erased here to have the reply leave it
    // out altogether.
    if (c.book[0]["token"].is_null()) venue.book[0].erase("token");
    env.mono_s += 10;
    auto [found, reason] = outside(c.id);
    EXPECT_FALSE(found);
    EXPECT_EQ(reason, c.reason);
  }
  venue.fake.then("GET", "/orders", Reply::text("down", 500));
  // Without this step the book read a moment ago would be reused and the failing reply would never
  // be requested.
  env.mono_s += 10;
  EXPECT_EQ(outside("1001").second, "broker_unavailable");
  // A paper account is never read.
  const int reads = venue.reads;
  EXPECT_EQ(outside("1001", "P1").second, "order_not_found");
  EXPECT_EQ(outside("1001", "nobody").second, "order_not_found");
  EXPECT_EQ(venue.reads, reads);
  // The one row is o1 from the start of the test, so none of the lookups added an order.
  EXPECT_EQ(env.store.sql().q("SELECT * FROM orders").size(), 1u);
  EXPECT_TRUE(audits("broker_order_adopted").empty());
}

TEST_F(Manual, ABookReadAtMostFiveSecondsAgoIsReusedUnlessItWasEmpty) {
  venue.book = Json::array();
  EXPECT_EQ(outside("1001").second, "order_not_found");
  // Placed at the broker after that empty read: an empty book is read again.
  venue.book = Json::array({entry("1001", "open")});
  EXPECT_TRUE(outside("1001").first);
  EXPECT_EQ(venue.reads, 2);
  venue.book.push_back(entry("1002", "open"));
  // At exactly 5 seconds the old book still serves, so order 1002 is not found though the broker
  // has it. At 5.1 seconds the book is read again and the order turns up.
  env.mono_s += 5;
  EXPECT_EQ(outside("1002").second, "order_not_found");
  EXPECT_EQ(venue.reads, 2);
  env.mono_s += 0.1;
  EXPECT_TRUE(outside("1002").first);
  EXPECT_EQ(venue.reads, 3);
}

TEST_F(Manual, TheBulkAdoptionTakesTodaysUnknownWorkingOrdersOnce) {
  env.add_order("o1", "s1", "L1", CALL.key(), "buy", 75, Json{{"status", "open"}, {"broker_order_id", "1001"}});
  venue.book = Json::array({entry("1001", "open"),                          // known
                            entry("1002", "open", {{"placed_on", TODAY}}),  // adopted
                            entry("1003", "pending"),                       // adopted, undated
                            entry("1004", "complete"), entry("1005", "rejected"),
                            entry("1006", "open", {{"placed_on", "2026-02-27"}}),
                            entry("1007", "open", {{"token", "E9"}}),  // unknown instrument
                            entry("1008", "open", {{"side", ""}}),     // no side
                            entry(std::to_string(1002), "open", {{"side", "sell"}})});
  // Takes 1002 and 1003. Unlike the lookup of a single id, which also adopts a cancelled order,
  // the bulk run leaves finished orders alone, as well as those dated on another day.
  EXPECT_EQ(env.run(env.tracking().adopt_outside_orders("L1")), 2);
  auto adopted =
      env.store.sql().q("SELECT broker_order_id, status, side FROM orders WHERE strategy='manual' ORDER BY rowid");
  ASSERT_EQ(adopted.size(), 2u);
  EXPECT_EQ(adopted[0]["broker_order_id"], "1002");
  EXPECT_EQ(adopted[0]["side"], "buy");  // the first of two entries with one id
  EXPECT_EQ(adopted[1]["status"], "open");
  // Both ids are in the store by now, so a repeated run counts them as known.
  EXPECT_EQ(env.run(env.tracking().adopt_outside_orders("L1")), 0);
  EXPECT_EQ(env.run(env.tracking().adopt_outside_orders("P1")), 0);
  venue.fake.then("GET", "/orders", Reply::text("down", 500));
  env.mono_s += 10;
  // A failed book read gives 0 here, where the lookup of one order reports broker_unavailable.
  EXPECT_EQ(env.run(env.tracking().adopt_outside_orders("L1")), 0);
}

// ---- outside positions

Json position(std::int64_t qty, const Json& extra = Json::object()) {
  Json p = {{"token", "E1"}, {"exch", "NFO"}, {"qty", qty}, {"avg", "120"}, {"product", "NRML"}};
  p.update(extra);
  return p;
}

TEST_F(Manual, PositionAdoptionBooksTheDifferenceToTheManualStrategy) {
  struct Case {
    std::string name;
    Json positions;
    std::int64_t strategies;  // what s1 holds
    std::int64_t manual;      // the manual row afterwards (0: none)
  };
  // The manual row gets the broker's total less what the books hold: 150 - 100 = 50, 50 - 100 =
  // -50, and 50 + 30 - 80 = 0 over two products. A position reported with quantity 0 is passed
  // over, so the flat case books nothing rather than -100.
  const std::vector<Case> cases = {
      {"more at the broker", Json::array({position(150)}), 100, 50},
      {"less at the broker", Json::array({position(50)}), 100, -50},
      {"equal", Json::array({position(100)}), 100, 0},
      {"short, nothing booked", Json::array({position(-75)}), 0, -75},
      // One instrument in two products is one position to the books.
      {"two products", Json::array({position(50), position(30, {{"product", "MIS"}})}), 80, 0},
      {"flat", Json::array({position(0)}), 100, 0},
      {"unknown token", Json::array({position(10, {{"token", "E9"}})}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manual row of an earlier case would count as held and change the next difference, so
    // both tables start empty.
    env.store.sql().x("DELETE FROM book");
    env.store.sql().x("DELETE FROM audit");
    if (c.strategies) env.set_book("s1", "L1", CALL.key(), c.strategies, CALL.to_dict());
    venue.positions = c.positions;
    const int count = c.manual != 0;
    // No clock step is needed between cases, unlike with the order book: changed positions are
    // seen on the next call.
    EXPECT_EQ(env.run(env.tracking().adopt_outside_positions("L1")), count);
    EXPECT_EQ(book_qty("manual"), c.manual);
    EXPECT_EQ(book_qty("s1"), c.strategies);
    auto adopted = audits("broker_position_adopted");
    ASSERT_EQ(adopted.size(), static_cast<std::size_t>(count));
    if (count) {
      EXPECT_EQ(loads(adopted[0]["detail"].get<std::string>()),
                (Json{{"account", "L1"}, {"inst", CALL.key()}, {"qty", c.manual}}));
      // A new manual entry takes the broker's average.
      EXPECT_EQ((*env.store.sql().one("SELECT avg_price FROM book WHERE strategy='manual'"))["avg_price"], "120");
    }
    // A second run finds nothing left to balance.
    EXPECT_EQ(env.run(env.tracking().adopt_outside_positions("L1")), 0);
  }
}

TEST_F(Manual, BalancingKeepsTheManualEntrysAverageAndRealized) {
  held_with_history("manual", 25);
  venue.positions = Json::array({position(75), position(-30, {{"token", "E2"}})});
  // The books hold 25 and the broker 75, so 50 is added to the existing row. Its average stays at
  // 90 and is not mixed with the broker's 120.
  EXPECT_EQ(env.run(env.tracking().adopt_outside_positions("L1", CALL)), 1);
  auto manual = *env.store.sql().one("SELECT * FROM book WHERE strategy='manual' AND inst_key=?", {CALL.key()});
  EXPECT_EQ(manual["qty"], 75);
  EXPECT_EQ(manual["avg_price"], "90");
  EXPECT_EQ(manual["realized"], "12.5");
  EXPECT_EQ(book_qty("manual", PUT), 0);  // left out: only the call was asked for
  EXPECT_EQ(env.run(env.tracking().adopt_outside_positions("P1")), 0);
  venue.fake.then("GET", "/positions", Reply::text("down", 500));
  venue.positions = Json::array({position(100)});
  // A failed read changes nothing: the row stays at 75 although the broker now has 100, and the
  // failure is not taken for an account without positions.
  EXPECT_EQ(env.run(env.tracking().adopt_outside_positions("L1")), 0);
  EXPECT_EQ(book_qty("manual"), 75);
}

// ---- plan confirmation and adoption

class Confirm : public Manual {
 protected:
  // A held plan of one entry on the paper account, expiring at 10:05.
  void hold(const std::string& key, const Json& expires = "2026-03-02T10:05:00+05:30",
            const std::string& plan_text = "") {
    // The plan as stored while it waits for an answer. It names its own account and product, and
    // the order made from it is expected to carry both.
    Json plan = {{"strategy", "s1"},
                 {"account", "P1"},
                 {"product", "MIS"},
                 {"late", nullptr},
                 {"plan", Json::array({Json{{"inst", CALL.to_dict()},
                                            {"side", "buy"},
                                            {"qty", 150},
                                            {"purpose", "open"},
                                            {"ref", Json{{"price", 100}}}}})}};
    // Keyed by alert_id, so holding a plan again under the same key replaces the earlier one. A
    // non-empty plan_text is stored as it is, which lets a test put in text that is not JSON.
    env.store.sql().upsert(
        "pending_confirm",
        Json{{"alert_id", key}, {"expires_at", expires}, {"plan", plan_text.empty() ? dumps(plan) : plan_text}},
        "alert_id");
  }
  std::string confirm(const std::string& key, bool accept = true) { return env.run(env.engine.placement().confirm(key, accept)); }
  std::size_t pending() { return env.store.sql().q("SELECT * FROM pending_confirm").size(); }
  std::vector<Row> orders() { return env.store.sql().q("SELECT * FROM orders ORDER BY rowid"); }
};

TEST_F(Confirm, AnAcceptedPlanIsTradedUntilItsExpiryInstantAndAnsweredOnce) {
  hold("a1:P1");
  // This is the expiry instant itself, and the plan still trades; one second later, in the second
  // half of the test, it is expired.
  env.set_local(2026, 3, 2, 10, 5, 0);
  EXPECT_EQ(confirm("a1:P1"), "traded");
  auto rows = orders();
  ASSERT_EQ(rows.size(), 1u);
  // The key a1:P1 joins the alert and the account; the order carries the alert part alone.
  EXPECT_EQ(rows[0]["alert_id"], "a1");
  EXPECT_EQ(rows[0]["account_ref"], "P1");
  EXPECT_EQ(rows[0]["product"], "MIS");
  EXPECT_EQ(rows[0]["qty"], 150);
  EXPECT_EQ(loads(audits("confirmed")[0]["detail"].get<std::string>()), (Json{{"alert", "a1:P1"}, {"orders", 1}}));
  // The first answer removed the held plan, so a second one finds nothing and cannot place the
  // order twice.
  EXPECT_EQ(confirm("a1:P1"), "not_found");
  EXPECT_EQ(orders().size(), 1u);

  hold("a2:P1");
  env.set_local(2026, 3, 2, 10, 5, 1);
  EXPECT_EQ(confirm("a2:P1"), "expired");
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(audits("confirm_expired").size(), 1u);
  // Waits for the work the accepted plan started, so that it does not run on while the fixture is
  // being torn down.
  env.run(env.engine.placement().tasks().join());
}

TEST_F(Confirm, TheServiceCorrectedClockDecides) {
  hold("a1:P1");
  env.set_local(2026, 3, 2, 10, 4, 59);
  // The local clock shows 10:04:59, still in time, but the offset of 2 seconds makes it 10:05:01,
  // past the expiry of 10:05:00.
  env.set_offset(2);
  EXPECT_EQ(confirm("a1:P1"), "expired");
}

TEST_F(Confirm, RejectedUndatedAndUnreadablePlansAreDroppedWithoutOrders) {
  hold("a1:P1");
  env.set_local(2026, 3, 2, 11, 0, 0);
  EXPECT_EQ(confirm("a1:P1", false), "rejected");  // even past its expiry
  EXPECT_EQ(audits("confirm_rejected").size(), 1u);
  // An expiry that is null, empty or not a time counts as already passed, so a plan without a
  // usable limit is never traded.
  for (const Json& expires : {Json(nullptr), Json(""), Json("soon")}) {
    hold("a2:P1", expires);
    EXPECT_EQ(confirm("a2:P1"), "expired");
  }
  // The expiry of 12:00 is still ahead of the 11:00 clock, so the answer gets as far as reading
  // the plan text, which throws. The held row is gone all the same, so the broken plan cannot be
  // answered again.
  hold("a3:P1", "2026-03-02T12:00:00+05:30", "{not json");
  EXPECT_THROW(confirm("a3:P1"), std::runtime_error);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(confirm("nothing"), "not_found");
  EXPECT_TRUE(orders().empty());
}

TEST_F(Confirm, AdoptReplacesTheBookRowWhole) {
  held_with_history("s1", 75);
  // The quantity is set and not added: 75 becomes -50, not 25. The average and realized amount
  // start again at 0, whereas balancing against the broker's positions keeps them.
  env.run(env.engine.tracking().adopt("s1", "L1", CALL, -50, ""));
  auto r = *env.store.sql().one("SELECT * FROM book WHERE strategy='s1'");
  EXPECT_EQ(r["qty"], -50);
  EXPECT_EQ(r["avg_price"], "0");
  EXPECT_EQ(r["realized"], "0");
  EXPECT_EQ(loads(audits("adopt")[0]["detail"].get<std::string>()),
            (Json{{"strategy", "s1"}, {"account", "L1"}, {"inst", CALL.key()}, {"qty", -50}}));
}

}  // namespace
}  // namespace executor
