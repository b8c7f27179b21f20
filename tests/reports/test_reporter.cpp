// The reporter against the stand-in signal service: what the link-up sends,
// the journal, split frames, deltas after events, resyncs, webhook delivery
// and the gates that keep everything back.
#include <gtest/gtest.h>

#include "executor/brokers/registry.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/reports/reports_env.h"

namespace executor {
namespace test_reporter {

using test::ReportsEnv;

std::vector<std::string> keys_of(const Json& m) {
  std::vector<std::string> out;
  for (auto& [k, v] : m.items()) out.push_back(k);
  return out;
}

// A paper account with one filled order of a strategy of the service.
void paper_day(ReportsEnv& t) {
  t.e.add_paper("P1", {{"label", "Paper"}});
  t.e.add_strategy("s1", {{"source", "zentrovia"}, {"code", "AB12"}, {"client", "U1"}, {"remote_id", "R1"},
                          {"settings", {{"accounts", Json::array({{{"account_ref", "P1"}}, "odd", Json::object()})}}}});
  t.e.add_order("o1", "s1", "P1", "NFO:NIFTY:FUT:2026-03-26", "buy", 75,
                {{"status", "complete"}, {"broker_order_id", "P20260302100000"}, {"filled_qty", 75},
                 {"price", "100.50"}, {"avg_price", "100.125"}, {"tag", "AB1200001"},
                 {"inst", dumps(Json{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"},
                                     {"strike", nullptr}, {"lot_size", 75}, {"exch_token", ""}})}});
  t.add_fill("o1", "P1", "NFO:NIFTY:FUT:2026-03-26", "buy", 75, "100");
  t.e.set_book("s1", "P1", "NFO:NIFTY:FUT:2026-03-26", 75);
}

TEST(Reporter, NothingGoesWhileReportsAreOffOrTheLinkIsDown) {
  ReportsEnv t;
  paper_day(t);
  EXPECT_FALSE(t.e.run(t.reporter.send(Json{{"t", "report"}, {"type", "x"}, {"at", "a"}})));
  Json result = t.e.run(t.reporter.resync({"P1", "P9"}, "r1", Json{{"P1", {{"ok", true}}}}, {}, false));
  EXPECT_EQ(result, (Json{{"P1", {{"ok", true}, {"sent", false}}}}));
  // Reports switched off: the link-up sends nothing, forced or not.
  t.e.set(Json{{"sources", {{"zentrovia", {{"reports", false}}}}}});
  t.go_live();
  t.e.run(t.reporter.periodic(true));
  t.e.run(net::sleep_for(0.1));
  EXPECT_TRUE(t.reports().empty());
  EXPECT_TRUE(t.e.store.sql().q("SELECT * FROM traffic WHERE kind LIKE 'report %'").empty());
}

TEST(Reporter, LinkUpSendsTheWholeState) {
  ReportsEnv t;
  paper_day(t);
  t.go_live();
  t.until([&] { return !t.of_type("positions").empty(); }, "the positions frame");
  std::vector<std::string> types;
  for (const Json& f : t.reports()) types.push_back(f["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"sharing", "tags", "accounts", "mappings", "orders", "trades",
                                             "positions"}));

  const Json sharing = t.of_type("sharing")[0];
  EXPECT_EQ(sharing["operator"], "U1");
  EXPECT_EQ(sharing["users"], (Json{{"U1", "all"}}));
  EXPECT_EQ(t.of_type("tags")[0]["tags"], (Json{{"AB12", {{"client", "U1"}, {"strategy_id", "R1"}}}}));

  const Json accounts = t.of_type("accounts")[0];
  EXPECT_EQ(keys_of(accounts), (std::vector<std::string>{"t", "type", "at", "snapshot", "accounts", "removed"}));
  const Json entry = accounts["accounts"][0];
  const std::vector<std::string> entry_keys = keys_of(entry);
  ASSERT_GE(entry_keys.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(entry_keys.begin(), entry_keys.begin() + 8),
            (std::vector<std::string>{"account_ref", "broker", "label", "mode", "session", "zentrovia_manual", "role",
                                      "updated_at"}));
  EXPECT_EQ(entry["mode"], "paper");
  EXPECT_EQ(entry["session"], (Json{{"status", "valid"}}));
  EXPECT_TRUE(entry.contains("funds")) << entry.dump();

  EXPECT_EQ(t.of_type("mappings")[0]["mappings"],
            Json::array({{{"client", "U1"}, {"strategy_id", "R1"}, {"enabled", true}, {"accounts", {"P1"}}}}));

  const Json orders = t.of_type("orders")[0];
  EXPECT_EQ(orders["snapshot"], true);
  EXPECT_EQ(orders["accounts"], Json::array({"P1"}));
  const Json row = orders["orders"][0];
  const std::vector<std::string> row_keys = keys_of(row);
  ASSERT_GE(row_keys.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(row_keys.begin(), row_keys.begin() + 15),
            (std::vector<std::string>{"account_ref", "order_id", "local_ref", "tag", "origin", "inst", "side",
                                      "product", "order_type", "validity", "qty", "filled_qty", "status", "placed_at",
                                      "updated_at"}));
  EXPECT_EQ(row["inst"], (Json{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"},
                               {"lot_size", 75}}));
  EXPECT_EQ(row["price"], "100.5");
  EXPECT_EQ(row["avg_price"], "100.125");
  EXPECT_EQ(row["strategy_id"], "R1");
  EXPECT_EQ(row["simulated"], true);

  const Json trade = t.of_type("trades")[0]["trades"][0];
  EXPECT_EQ(trade["fill_id"].get<std::string>().substr(0, 1), "F");
  EXPECT_EQ(trade["local_ref"], "o1");
  EXPECT_EQ(trade["price"], "100");
  EXPECT_EQ(trade["tag"], "AB1200001");

  const Json positions = t.of_type("positions")[0];
  EXPECT_EQ(keys_of(positions), (std::vector<std::string>{"t", "type", "at", "account_ref", "simulated", "positions"}));
  EXPECT_EQ(positions["positions"][0]["buy_qty"], 75);
  EXPECT_EQ(positions["positions"][0]["buy_value"], "7500");
  EXPECT_EQ(positions["positions"][0]["sell_value"], "0");

  // One journal row per frame; an unforced cycle right after sends nothing new.
  EXPECT_EQ(t.traffic("report orders").size(), 1u);
  EXPECT_EQ(t.traffic("report sharing").size(), 1u);
  const std::size_t before = t.reports().size();
  t.e.run(t.reporter.periodic());
  EXPECT_EQ(t.reports().size(), before);
  EXPECT_EQ(t.reporter.last().at("fill_id:P1").empty(), false);
}

TEST(Reporter, UnchangedFramesGoAgainButAreJournalledOnce) {
  ReportsEnv t;
  t.go_live();
  Json frame{{"t", "report"}, {"type", "executor"}, {"at", "one"}, {"name", "box"}};
  EXPECT_TRUE(t.e.run(t.reporter.send(frame, "executor", 1)));
  frame["at"] = "two";
  EXPECT_TRUE(t.e.run(t.reporter.send(frame, "executor", 1)));
  EXPECT_TRUE(t.e.run(t.reporter.send(frame, "other", 1)));
  t.until([&] { return t.of_type("executor").size() == 3; }, "three frames");
  EXPECT_EQ(t.traffic("report executor").size(), 2u);
  const Json detail = loads(t.traffic("report executor")[0]["detail"].get<std::string>());
  EXPECT_EQ(detail, (Json{{"items", 1}, {"snapshot", nullptr}}));
  t.e.run(t.reporter.on_connect());
  EXPECT_TRUE(t.e.run(t.reporter.send(frame, "executor", 1)));
  EXPECT_EQ(t.traffic("report executor").size(), 3u);
}

TEST(Reporter, LargeFramesGoInPartsTheServiceJoins) {
  ReportsEnv t;
  t.go_live();
  t.until([&] { return !t.of_type("mappings").empty(); }, "the first cycle");
  Json frame{{"t", "report"}, {"type", "orders"}, {"at", "x"}, {"snapshot", false}, {"orders", Json::array()}};
  for (int i = 0; i < 300; ++i) frame["orders"].push_back({{"order_id", std::to_string(i)}, {"pad", std::string(400, 'y')}});
  EXPECT_TRUE(t.e.run(t.reporter.send(frame, "orders-delta", 300)));
  std::vector<Json> joined;
  t.until([&] {
    joined.clear();
    for (const Json& f : t.of_type("orders"))
      if (f.contains("joined_parts")) joined.push_back(f);
    return !joined.empty();
  }, "the joined frame");
  EXPECT_GE(joined[0]["joined_parts"].get<int>(), 3);
  ASSERT_EQ(joined[0]["orders"].size(), 300u);
  EXPECT_EQ(joined[0]["orders"][299]["order_id"], "299");
  EXPECT_EQ(t.traffic("report orders").size(), 1u);
}

TEST(Reporter, EventsBecomeDeltasWithinMoments) {
  ReportsEnv t;
  paper_day(t);
  t.go_live();
  t.until([&] { return !t.of_type("positions").empty(); }, "the first cycle");
  const std::size_t before = t.reports().size();
  // A second fill of the same order, and an order of another account in the
  // same moment: one orders delta, one trades delta, fresh positions.
  t.add_fill("o1", "P1", "NFO:NIFTY:FUT:2026-03-26", "sell", 25, "110");
  t.e.set_book("s1", "P1", "NFO:NIFTY:FUT:2026-03-26", 50);
  t.e.add_order("o2", "s1", "P1", "NFO:NIFTY:FUT:2026-03-26", "sell", 25,
                {{"status", "open"}, {"broker_order_id", "P20260302100001"}});
  t.reporter._on_event("fill", {{"order_ref", "o1"}});
  t.reporter._on_event("order", {{"order_ref", "o2"}});
  t.until([&] { return t.of_type("positions").size() == 2; }, "the positions after the fill");
  std::vector<Json> fresh;
  const Json all = t.reports();
  for (std::size_t i = before; i < all.size(); ++i) fresh.push_back(all[i]);
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0]["type"], "orders");
  EXPECT_EQ(fresh[0]["snapshot"], false);
  EXPECT_FALSE(fresh[0].contains("accounts"));
  EXPECT_EQ(fresh[0]["orders"].size(), 2u);
  EXPECT_EQ(fresh[1]["type"], "trades");
  ASSERT_EQ(fresh[1]["trades"].size(), 1u);
  EXPECT_EQ(fresh[1]["trades"][0]["side"], "sell");
  const Json row = fresh[2]["positions"][0];
  EXPECT_EQ(row["buy_qty"], 75);
  EXPECT_EQ(row["sell_qty"], 25);
  EXPECT_EQ(row["sell_value"], "2750");
}

TEST(Reporter, ResyncReportsEachAccountAndWhetherAllWent) {
  ReportsEnv t;
  paper_day(t);
  t.e.add_live("L1", "testbroker", {{"label", "Live"}});
  t.go_live();
  t.until([&] { return !t.of_type("positions").empty(); }, "the first cycle");
  Json result{{"P1", {{"ok", true}}}, {"L1", {{"ok", false}, {"error", "the broker's order book could not be read"}}}};
  result = t.e.run(t.reporter.resync({"P1", "L1", "GONE"}, "rs1", result, {}, true));
  EXPECT_EQ(result["P1"], (Json{{"ok", true}, {"orders", 1}, {"trades", 1}, {"positions", 1}, {"sent", true}}));
  EXPECT_EQ(result["L1"]["error"], "the broker's order book could not be read");
  EXPECT_EQ(result["L1"]["positions"], 0);
  EXPECT_EQ(result["GONE"], (Json{{"ok", false}}));
  t.until([&] { return !t.of_type("resync").empty(); }, "the resync frame");
  const Json frame = t.of_type("resync")[0];
  EXPECT_EQ(keys_of(frame), (std::vector<std::string>{"t", "type", "resync_id", "at", "accounts", "hard"}));
  EXPECT_FALSE(frame["accounts"]["P1"].contains("sent"));
  EXPECT_EQ(frame["accounts"]["GONE"], (Json{{"ok", false}}));
}

TEST(Reporter, WebhookDeliveryPostsReports) {
  ReportsEnv t;
  paper_day(t);
  t.webhook();
  EXPECT_TRUE(t.reporter.connected());
  t.e.run(t.reporter.periodic(true));
  const Json frames = t.reports();
  ASSERT_FALSE(frames.empty());
  EXPECT_FALSE(t.of_type("orders").empty());
  EXPECT_EQ(t.traffic("report orders")[0]["channel"], "rest");
  EXPECT_EQ(t.traffic("report tags")[0]["channel"], "rest");
  // Without a service address there is nothing to post to.
  t.e.set(Json{{"sources", {{"zentrovia", {{"address", ""}}}}}});
  EXPECT_FALSE(t.reporter.connected());
}

}  // namespace test_reporter
}  // namespace executor

namespace executor {
namespace test_reporter {

// A live account whose book holds one of our orders, an outside order
// tagged with a service strategy's code in lower case, and a row without id.
void live_day(ReportsEnv& t) {
  t.add_live("L1");
  t.e.add_strategy("s1", {{"source", "zentrovia"}, {"code", "AB12"}, {"client", "U1"}, {"remote_id", "R1"}});
  t.e.add_order("o1", "s1", "L1", "NFO:NIFTY:FUT:2026-03-26", "buy", 75,
                {{"status", "open"}, {"broker_order_id", "B1"}, {"price", "100"},
                 {"inst", dumps(Json{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"},
                                     {"lot_size", 75}, {"trading_symbol", "NIFTY26MARFUT"}, {"exch_token", 812}})}});
  t.broker.on("GET", "/orders",
              test::Reply::json({{"data", Json::array({{{"id", "B1"}, {"status", "open"}, {"qty", 75}},
                                                       {{"id", "X9"}, {"status", "open"}, {"qty", 10}, {"filled", 4},
                                                        {"side", "buy"}, {"tag", "ab1200001"}},
                                                       {{"id", ""}, {"status", "open"}, {"qty", 5}}})}}));
  t.broker.on("GET", "/positions", test::Reply::json({{"data", Json::array()}}));
  t.broker.on("GET", "/funds", test::Reply::json({{"available", "1000.50"}, {"used", "0"}, {"total", "1000.50"}}));
}

TEST(Reporter, LiveOrdersCarryTheBrokersExtraOrders) {
  ReportsEnv t;
  live_day(t);
  auto frames = t.e.run(t.reporter.orders_frames());
  ASSERT_EQ(frames.size(), 1u);
  const Json& frame = frames[0].first;
  EXPECT_EQ(frame["snapshot"], true);
  EXPECT_EQ(frame["accounts"], Json::array({"L1"}));
  ASSERT_EQ(frames[0].second, 2);
  EXPECT_EQ(frame["orders"][0]["local_ref"], "o1");
  const Json extra = frame["orders"][1];
  EXPECT_EQ(keys_of(extra), (std::vector<std::string>{"account_ref", "order_id", "origin", "inst", "side", "qty",
                                                      "filled_qty", "status", "updated_at", "tag", "client",
                                                      "strategy_id"}));
  EXPECT_EQ(extra["order_id"], "X9");
  EXPECT_EQ(extra["origin"], "alert");
  EXPECT_EQ(extra["tag"], "ab1200001");
  EXPECT_EQ(extra["status"], "partial");
  // The same content keeps its time; a change gets a new one.
  t.e.time.advance(5);
  t.e.mono_s += 20;
  auto again = t.e.run(t.reporter.orders_frames());
  EXPECT_EQ(again[0].first["orders"][1]["updated_at"], extra["updated_at"]);
}

TEST(Reporter, AnOutsideOrderGivesOneBookDeltaAfterPriming) {
  ReportsEnv t;
  live_day(t);
  t.go_live();
  t.until([&] { return !t.of_type("trades").empty(); }, "the first cycle");
  t.e.run(net::sleep_for(0.2));
  auto book = [](std::int64_t filled) {
    OrderState s;
    s.broker_order_id = "X9";
    s.status = BrokerStatus::open;
    s.qty = 10;
    s.filled_qty = filled;
    s.tag = "ZZZZ00001";
    return std::vector<OrderState>{s};
  };
  t.e.run(t.reporter._book_report("L1", book(4)));
  t.e.run(t.reporter._book_report("L1", book(4)));
  t.e.run(t.reporter._book_report("L1", book(6)));
  t.until([&] { return !t.traffic("report orders").empty() && t.of_type("orders").size() >= 2; }, "the delta");
  std::vector<Json> deltas;
  for (const Json& f : t.of_type("orders"))
    if (f["snapshot"] == false) deltas.push_back(f);
  ASSERT_EQ(deltas.size(), 1u);
  ASSERT_EQ(deltas[0]["orders"].size(), 1u);
  EXPECT_EQ(deltas[0]["orders"][0]["filled_qty"], 6);
  EXPECT_EQ(deltas[0]["orders"][0]["origin"], "external");
  EXPECT_FALSE(deltas[0].contains("accounts"));
}

TEST(Reporter, BrokerPositionsLagBehindOurFills) {
  ReportsEnv t;
  live_day(t);
  const AccountRow row = t.account_row("L1");
  EXPECT_EQ(t.e.run(t.reporter.positions_frame(row))["positions"], Json::array());
  t.add_fill("o1", "L1", "NFO:NIFTY:FUT:2026-03-26", "buy", 75, "100");
  t.e.time.advance(10);
  const Json soon = t.e.run(t.reporter.positions_frame(row));
  ASSERT_EQ(soon["positions"].size(), 1u);
  const Json p = soon["positions"][0];
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"inst", "product", "buy_qty", "buy_value", "sell_qty", "sell_value",
                                                  "values_from", "pending_broker"}));
  EXPECT_EQ(p["buy_qty"], 75);
  EXPECT_EQ(p["buy_value"], "7500");
  EXPECT_EQ(p["inst"]["exch_token"], 812);
  // Once our fill is no longer recent the broker's figure stands.
  t.e.time.advance(30);
  EXPECT_EQ(t.e.run(t.reporter.positions_frame(row))["positions"], Json::array());
}

TEST(Reporter, OneAccountsTroubleLeavesTheOthersFrames) {
  ReportsEnv t;
  paper_day(t);
  // A live account whose adapter is not loaded.
  t.e.acc_env.add("X1", "nosuchbroker", Json::object(),
                  Json{{"access_token", "t1"}, {"_at", "2026-03-02T09:15:00.000+05:30"}},
                  Json{{"session_day", "2026-03-02"}, {"created_at", "2099-01-01T00:00:00.000+05:30"}});
  t.go_live();
  t.until([&] { return !t.of_type("positions").empty(); }, "the paper account's positions");
  std::size_t x1_positions = 0;
  for (const Json& f : t.of_type("positions")) x1_positions += f["account_ref"] == "X1";
  EXPECT_EQ(x1_positions, 0u);
  // Its orders frame goes partial; both accounts' trades go.
  std::vector<Json> orders = t.of_type("orders");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0]["accounts"], Json::array({"P1"}));
  EXPECT_EQ(orders[1]["snapshot"], false);
  EXPECT_FALSE(orders[1].contains("accounts"));
  EXPECT_EQ(t.of_type("trades").size(), 2u);
}

TEST(Reporter, AResyncWhoseFramesFailedSaysSo) {
  ReportsEnv t;
  paper_day(t);
  t.webhook();
  t.ctl("POST", "/ctl/setup",
        {{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}, {"rest", {{"fail", {{"POST /v0/reports", 500}}}}}});
  Json result = t.e.run(t.reporter.resync({"P1"}, "r2", Json{{"P1", {{"ok", true}}}}, {}, false));
  EXPECT_EQ(result["P1"]["sent"], false);
  EXPECT_EQ(result["P1"]["orders"], 1);
  EXPECT_TRUE(t.traffic("report orders").empty());
}

}  // namespace test_reporter
}  // namespace executor

namespace executor {
namespace test_reporter {

TEST(Reporter, ProfileFramesGoOnlyWhenSwitchedOnAndChanged) {
  ReportsEnv t;
  live_day(t);
  t.e.acc_env.profiles.save_raw("L1", Json::array({{{"call", "profile"}, {"status", 200}, {"body", "{}"}}}));
  t.e.store.sql().x("UPDATE accounts SET profile=? WHERE account_ref='L1'",
                    {dumps(Json{{"client_code", "AB123"}, {"name", "MR. RAVI KUMAR"}})});
  t.webhook();
  t.e.run(t.reporter.periodic(true));
  EXPECT_TRUE(t.of_type("profile").empty());
  t.e.set(Json{{"timing", {{"send_profiles", true}}}});
  t.e.run(t.reporter.periodic(true));
  t.e.run(t.reporter.periodic());
  const std::vector<Json> profiles = t.of_type("profile");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(keys_of(profiles[0]), (std::vector<std::string>{"t", "type", "at", "account_ref", "broker", "profile_at",
                                                            "source", "client_code", "client_name", "raw"}));
  EXPECT_EQ(profiles[0]["client_name"], "Ravi Kumar");
  EXPECT_EQ(profiles[0]["raw"].size(), 1u);
  const Json accounts = t.of_type("accounts").back();
  EXPECT_EQ(accounts["accounts"][0]["client_code"], "AB123");
  EXPECT_EQ(accounts["accounts"][0]["funds"], (Json{{"available", "1000.5"}, {"used", "0"}, {"total", "1000.5"}}));
}

TEST(Reporter, PaperPositionsFoldInWhatEarlierDaysCarried) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> fills;  // day, side, qty, price
    std::int64_t book;
    Json row;  // buy_qty, buy_value, sell_qty, sell_value; null: no row
  };
  const std::string today = "2026-03-02", before = "2026-02-27";
  for (const Case& c : std::vector<Case>{
           {"today only", {{today, "buy", 75, "100"}, {today, "sell", 25, "110"}}, 50, Json::array({75, "7500", 25, "2750"})},
           {"carried long", {{before, "buy", 50, "101.25"}}, 50, Json::array({50, "5062.5", 0, "0"})},
           {"carried, unexplained", {{before, "buy", 25, "101.25"}}, 50, Json::array({50, "0", 0, "0"})},
           {"turned short earlier", {{before, "buy", 50, "100"}, {before, "sell", 75, "120"}}, -25,
            Json::array({0, "0", 25, "3000"})},
           {"closed earlier", {{before, "buy", 50, "100"}, {before, "sell", 50, "120"}}, 0, nullptr},
           {"closed today", {{today, "buy", 50, "100"}, {today, "sell", 50, "100.125"}}, 0,
            Json::array({50, "5000", 50, "5006.25"})}}) {
    SCOPED_TRACE(c.name);
    ReportsEnv t;
    t.e.add_paper("P1");
    for (const auto& [day, side, qty, price] : c.fills)
      t.add_fill("o1", "P1", "NFO:NIFTY:FUT:2026-03-26", side, qty, price, day + "T10:00:00.000+05:30");
    t.e.set_book("s1", "P1", "NFO:NIFTY:FUT:2026-03-26", c.book);
    const Json rows = t.reporter.paper_positions("P1");
    if (c.row.is_null()) {
      EXPECT_TRUE(rows.empty()) << rows.dump();
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Json::array({rows[0]["buy_qty"], rows[0]["buy_value"], rows[0]["sell_qty"], rows[0]["sell_value"]}), c.row);
    EXPECT_EQ(rows[0]["product"], "NRML");
  }
}

}  // namespace test_reporter
}  // namespace executor

namespace executor {
namespace test_reporter {

TEST(Reporter, TheAccountsFrameTellsFundsAsReadAndRemovedAccounts) {
  ReportsEnv t;
  live_day(t);
  t.broker.on("GET", "/funds", test::Reply::json({{"available", "abc"}, {"used", ""}, {"total", "100.00"}}));
  t.e.store.audit("ui", "account_deleted", Json{{"account_ref", "GONE"}});
  t.e.store.audit("ui", "account_merged", Json{{"from", "OLD"}, {"into", "L1"}});
  t.e.store.audit("ui", "account_deleted", Json{{"account_ref", "L1"}});
  Json frame = t.e.run(t.reporter.accounts_frame(true));
  EXPECT_EQ(frame["accounts"][0]["funds"], (Json{{"total", "100"}}));
  EXPECT_EQ(frame["accounts"][0]["session"]["status"], "valid");
  ASSERT_EQ(frame["removed"].size(), 2u);
  EXPECT_EQ(frame["removed"][0]["account_ref"], "OLD");
  EXPECT_EQ(frame["removed"][0]["why"], "merged");
  EXPECT_EQ(frame["removed"][0]["into"], "L1");
  EXPECT_EQ(frame["removed"][1], (Json{{"account_ref", "GONE"}, {"why", "deleted"},
                                       {"at", frame["removed"][1]["at"]}}));
  // A failed read keeps the last figures beside its error, cut to 200
  // characters; without fresh funds asked for, nothing is read.
  t.broker.on("GET", "/funds", test::Reply::json({{"message", std::string(500, 'e')}}, 500));
  frame = t.e.run(t.reporter.accounts_frame(true));
  EXPECT_EQ(frame["accounts"][0]["funds"], (Json{{"total", "100"}}));
  EXPECT_LE(frame["accounts"][0]["funds_error"].get<std::string>().size(), 200u);
  t.broker.on("GET", "/funds", test::Reply::json({{"available", "5"}, {"used", "0"}, {"total", "5"}}));
  frame = t.e.run(t.reporter.accounts_frame(false));
  EXPECT_EQ(frame["accounts"][0]["funds"], (Json{{"total", "100"}}));
}

// A broker message reaches the service with the account's client codes
// masked wherever they stood, the cut to its length coming after.
TEST(Reporter, ClientCodesAreMaskedBeforeTheMessageIsCut) {
  ReportsEnv t;
  AccountRow r;
  r.client_code = "AB12345";
  r.profile = R"({"client_code": "ZX98765"})";
  const std::string x(295, 'x');
  struct Case {
    const char* what;
    std::string message, want;
  };
  const Case cases[] = {
      {"the account's code across the cut", x + "xxAB12345 rejected", x + "xx***"},
      {"the profile's code across the cut, after a run of blanks", x + "y  \t ZX98765", x + "y ***"},
      {"a code just past the cut", x + "xabcdAB12345", x + "xabcd"},
      {"both codes, twice, before the cut", "AB12345/ZX98765 and AB12345", "***/*** and ***"},
  };
  for (const Case& c : cases) {
    const std::string got = t.reporter._clean(c.message, r);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), reports::MESSAGE_MAX) << c.what;
  }
}

// A close the trader priced by hand is reported as the trader's own limit,
// beside the strategy it closes for; a close at the market is not.
TEST(Reporter, AManualLimitCloseIsReportedAsTheTradersLimit) {
  ReportsEnv t;
  paper_day(t);
  const struct {
    const char* ref;
    const char* alert_id;
    bool user_limit;
  } cases[] = {{"c1", "manual_limit_close:m1", true}, {"c2", "manual_square_off:m2", false}};
  int n = 0;
  for (const auto& c : cases)
    t.e.add_order(c.ref, "s1", "P1", "NFO:NIFTY:FUT:2026-03-26", "sell", 75,
                  {{"status", "open"},
                   {"purpose", "close"},
                   {"alert_id", c.alert_id},
                   {"broker_order_id", "P2026030210010" + std::to_string(++n)}});
  const auto frames = t.e.run(t.reporter.orders_frames());
  ASSERT_EQ(frames.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Json row;
    for (const Json& r : frames[0].first["orders"])
      if (r["local_ref"] == c.ref) row = r;
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["origin"], "manual");
    EXPECT_EQ(row["strategy_id"], "R1");
    EXPECT_EQ(row.contains("user_limit") ? row["user_limit"] : Json(), c.user_limit ? Json(true) : Json());
  }
}

// A broker that names a contract in its positions by words of its own (the
// master's code of the underlying, the expiry, the strike and the kind)
// rather than by the trading symbol its orders carry.
struct NamingDriver : test::TestDriver {
  using TestDriver::TestDriver;
  std::vector<std::string> position_names(const Instrument& inst,
                                          const std::optional<brokers::MasterRow>& row) const override {
    if (!row) return {};
    return {row->broker_symbol + " " + inst.expiry().value_or("") + " " + inst.strike().value_or("") + " " +
            inst.type()};
  }
};

// Each broker position is reported with our instrument: by its token among
// our orders', else by its name among the names our orders are known by (the
// trading symbol and the driver's own names), else as the master knows its
// token, else as the broker gave it.
TEST(Reporter, BrokerPositionsAreMatchedToOurInstruments) {
  ReportsEnv t;
  const Instrument fut("NFO", "NIFTY", "FUT", "2026-03-26", std::nullopt, 75, "812");
  const Instrument call("NFO", "NIFTY", "CE", "2026-03-26", "22000", 75, "9001");
  const Instrument bank("NFO", "BANKNIFTY", "FUT", "2026-03-26", std::nullopt, 30, "813");
  const Instrument put("NFO", "NIFTY", "PE", "2026-03-26", "21000", 75);
  auto driver = std::make_unique<NamingDriver>("namingbroker", "Naming broker", t.broker.origin());
  driver->masters = {t.broker.origin() + "/master.csv"};
  brokers::install_driver("namingbroker", std::move(driver));
  t.broker.on("GET", "/master.csv",
              test::Reply::text(test::master_csv({{call.key(), "NIFTY", "B9001", "9001", 75, dec("0.05"), 0},
                                                  {put.key(), "NIFTY26MAR21000PE", "B7777", "7777", 75, dec("0.05"),
                                                   0}})));
  t.add_logged_in("L1", "namingbroker");
  ASSERT_EQ(t.e.run(t.e.acc_env.masters.load("namingbroker")), 2u);
  t.e.add_strategy("s1");
  const std::pair<const char*, const Instrument*> ours[] = {{"NIFTY26MARFUT", &fut}, {"NIFTY26MAR22000CE", &call},
                                                            {"BANKNIFTY26MARFUT", &bank}};
  int n = 0;
  for (const auto& [symbol, inst] : ours) {
    Json stored = inst->to_dict();
    stored["trading_symbol"] = symbol;
    const std::string ref = "o" + std::to_string(++n);
    t.e.add_order(ref, "s1", "L1", inst->key(), "buy", 75, {{"status", "complete"}, {"inst", dumps(stored)}});
  }
  const Json broker_rows = Json::array({
      {{"token", 812}, {"exch", "NFO"}, {"symbol", "ANOTHER NAME"}, {"qty", 75}, {"avg", "100"}},
      {{"symbol", " nifty 2026-03-26 22000 ce "}, {"qty", -75}, {"avg", "12.5"}, {"product", "MIS"}},
      {{"symbol", "banknifty26marfut"}, {"qty", 30}, {"avg", "50"}},
      {{"token", "7777"}, {"exch", "NFO"}, {"symbol", "NIFTY26MAR21000PE"}, {"qty", 150}, {"avg", "3"}},
      {{"token", "5555"}, {"exch", "NFO"}, {"symbol", "NIFTY26MARFUT"}, {"qty", -1}, {"avg", "2"}},
  });
  t.broker.on("GET", "/positions", test::Reply::json({{"data", broker_rows}}));
  auto reported = [](const Instrument& i) { return reports::_inst(i.to_dict()); };
  struct Want {
    const char* what;
    Json inst;
    const char* product;
    std::int64_t buy, sell;
    const char* value;
  };
  const Want want[] = {
      {"our token", reported(fut), "NRML", 75, 0, "7500"},
      {"the driver's name", reported(call), "MIS", 0, 75, "937.5"},
      {"our trading symbol", reported(bank), "NRML", 30, 0, "1500"},
      {"the master's token",
       Json{{"exch", "NFO"}, {"trading_symbol", "NIFTY26MAR21000PE"}, {"exch_token", "7777"}, {"symbol", "NIFTY"},
            {"type", "PE"}, {"expiry", "2026-03-26"}, {"strike", "21000"}, {"lot_size", 75}},
       "NRML", 150, 0, "450"},
      {"a token no one knows, whatever its name",
       Json{{"exch", "NFO"}, {"trading_symbol", "NIFTY26MARFUT"}, {"exch_token", "5555"}}, "NRML", 0, 1, "2"},
  };
  const AccountRow row = t.account_row("L1");
  const Json got = t.e.run(t.reporter.positions_frame(row))["positions"];
  ASSERT_EQ(got.size(), std::size(want)) << got.dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].what);
    EXPECT_EQ(got[i]["inst"], want[i].inst) << got[i]["inst"].dump();
    EXPECT_EQ(got[i]["product"], want[i].product);
    EXPECT_EQ(got[i]["buy_qty"], want[i].buy);
    EXPECT_EQ(got[i]["sell_qty"], want[i].sell);
    EXPECT_EQ(got[i][want[i].buy ? "buy_value" : "sell_value"], want[i].value);
    EXPECT_FALSE(got[i].contains("pending_broker"));
  }
  // The row found by its name carries our token: our fill of a moment ago
  // that the broker's list has not caught up with shows in that row.
  t.add_fill("o2", "L1", call.key(), "buy", 75, "13");
  t.e.time.advance(5);
  const Json soon = t.e.run(t.reporter.positions_frame(row))["positions"];
  ASSERT_EQ(soon.size(), std::size(want));
  EXPECT_EQ(soon[1]["inst"], reported(call));
  EXPECT_EQ(soon[1]["sell_qty"], 0);
  EXPECT_EQ(soon[1]["buy_qty"], 0);
  EXPECT_EQ(soon[1]["pending_broker"], true);
}

}  // namespace test_reporter
}  // namespace executor
