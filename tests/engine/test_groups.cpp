// Group completion of partly filled entries: the warning, unwinding and
// trimming, and the cases where the shortfall asks for nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"

namespace executor {
namespace test_groups {

// Expiry and strike are fixed, so two options made here differ only in type (CE or PE) and lot
// size.
Instrument option(const std::string& type, std::int64_t lot = 75) {
  return Instrument("NFO", "NIFTY", type, "2026-03-26", "22000", lot);
}

// An entry counts as final unless a case says otherwise, since the status defaults to cancelled.
// The cases fill the fields by position, so their order matters.
struct Entry {
  Instrument inst;
  std::int64_t qty, filled;
  std::string status = "cancelled";
  bool user_cancel = false;
};

// A closing order the completion journals: instrument, side, quantity.
struct Close {
  std::string inst_key, side;
  std::int64_t qty;
  // Lets a whole list of closes be compared with the expected one in a single check.
  bool operator==(const Close&) const = default;
};

class Completion : public ::testing::Test {
 protected:
  Completion() {
    env.add_paper("P1");
    env.record();
  }
  // Writes the entries as one finished buy group of strategy s1 on P1.
  void group(const std::string& mode, const std::vector<Entry>& entries) {
    // Runs again for s1 in each case of the table test, so the mode given last has to be the one
    // in force.
    env.add_strategy("s1", Json{{"code", "ABCD"}, {"settings", Json{{"partial", mode}}}});
    int n = 0;
    for (const Entry& e : entries) {
      // Refs restart at o1 on every call, so the rows of an earlier group must be deleted before
      // the next one is written.
      const std::string ref = "o" + std::to_string(++n);
      env.add_order(ref, "s1", "P1", e.inst.key(), "buy", e.qty,
                    Json{{"inst", dumps(e.inst.to_dict())}, {"alert_id", "a1"}, {"group_id", "g1"},
                         {"status", e.status}, {"filled_qty", e.filled}, {"product", "NRML"}});
      // The mark lives in the key-value store under the order's ref, not in the order row.
      // Deleting the orders therefore leaves it behind, and it would then apply to the next o1 or
      // o2.
      if (e.user_cancel) env.store.kv().put("user_cancel:" + ref, true);
    }
  }
  std::vector<Close> closes() {
    std::vector<Close> out;
    // The entries carry the alert id a1 itself, which has no colon, so the pattern finds only
    // orders with a derived id such as a1:unwind. Rowid order keeps the list in the order of
    // insertion.
    for (const Row& r : env.store.sql().q("SELECT * FROM orders WHERE alert_id LIKE 'a1:%' ORDER BY rowid")) {
      OrderRow o = OrderRow::from_row(r);
      EXPECT_EQ(o.purpose, Purpose::close);
      // A close must stay out of g1, whose orders are the entries being judged.
      EXPECT_NE(o.group_id, "g1");
      out.push_back(Close{o.inst_key, std::string(text(o.side)), o.qty});
    }
    return out;
  }
  std::vector<std::string> partial_notices() {
    std::vector<std::string> out;
    for (const Json& n : env.rec.of("notice"))
      if (n["text"].get<std::string>().starts_with("Partial entry")) out.push_back(n["text"]);
    return out;
  }
  test::EngineEnv env;
};

TEST_F(Completion, APartialEntryIsWarnedAboutUnwoundOrTrimmedOnce) {
  const Instrument a = option("CE"), b = option("PE");
  const Instrument a35 = option("CE", 35), b35 = option("PE", 35);
  const std::string A = a.label(), B = b.label();
  struct Case {
    std::string name, mode;
    std::vector<Entry> entries;
    std::string notice;  // "" for none
    std::vector<Close> closes;
  };
  // Unwinding sells what was filled: 75 of A, and nothing for B at 0. Trimming sells what exceeds
  // the smallest fraction: 245/350 is 0.7, so B sells 700 - 490 = 210, six lots of 35. With one
  // instrument at 0 the fraction is 0 and all 75 of the other go. When both stand at 75/150 there
  // is no excess, so neither a notice nor a close is expected.
  const std::vector<Case> cases = {
      {"warned", "alert", {{a, 150, 75}, {b, 150, 150, "complete"}},
       fmt::format("Partial entry for s1: {} 75/150, {} 150/150", A, B), {}},
      {"unwound", "unwind", {{a, 150, 75}, {b, 150, 0}},
       fmt::format("Partial entry for s1 ({} 75/150, {} 0/150): unwind - placing 1 order(s)", A, B),
       {{a.key(), "sell", 75}}},
      {"nothing to unwind", "unwind", {{a, 150, 0}, {b, 150, 0}},
       fmt::format("Partial entry for s1: {} 0/150, {} 0/150", A, B), {}},
      // 245/350 is the smallest fraction: B keeps 490 of its 700.
      {"trimmed to the least filled", "trim", {{a35, 350, 245}, {b35, 700, 700, "complete"}},
       fmt::format("Partial entry for s1 ({} 245/350, {} 700/700): trim - placing 1 order(s)", a35.label(),
                   b35.label()),
       {{b35.key(), "sell", 210}}},
      {"already at one fraction", "trim", {{a, 150, 75}, {b, 150, 75}}, "", {}},
      {"one instrument unfilled", "trim", {{a, 150, 0}, {b, 150, 75}},
       fmt::format("Partial entry for s1 ({} 0/150, {} 75/150): trim - placing 1 order(s)", A, B),
       {{b.key(), "sell", 75}}},
      {"slices filled in full", "unwind", {{a, 1800, 1800, "complete"}, {a, 600, 600, "complete"}}, "", {}},
      {"the user cancelled the shortfall", "unwind",
       {{a, 150, 150, "complete"}, {b, 150, 0, "cancelled", true}}, "", {}},
      // Refused entries, one cancelled by the user, are no rejection.
      {"refused with a user cancel", "unwind",
       {{a, 150, 0, "rejected"}, {b, 150, 0, "rejected", true}},
       fmt::format("Partial entry for s1: {} 0/150, {} 0/150", A, B), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.store.sql().x("DELETE FROM orders");
    // A group_done mark left by the previous case would make g1 look handled already, and the
    // completion would do nothing.
    env.store.sql().x("DELETE FROM kv WHERE k LIKE 'group_done:%' OR k LIKE 'user_cancel:%'");
    env.rec.events.clear();
    group(c.mode, c.entries);
    env.run(env.tracking()._group_maybe_done("g1"));
    // The second call must add nothing: the exact comparisons below fail on a repeated notice or
    // close.
    env.run(env.tracking()._group_maybe_done("g1"));
    // Closing orders are carried out by placement tasks, which have to end before the next case
    // deletes the rows they work on.
    env.run(env.engine.placement().tasks().join());
    EXPECT_EQ(partial_notices(), c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    EXPECT_EQ(closes(), c.closes);
    // An acknowledgement belongs to a rejected entry, and none of these cases counts as one, not
    // even two refused orders when the user cancelled one of them.
    EXPECT_TRUE(env.rec.acks.empty());
  }
}

TEST_F(Completion, AGroupIsHandledOnlyOnceEveryOrderIsFinal) {
  const Instrument a = option("CE");
  group("unwind", {{a, 150, 75, "open"}});
  env.run(env.tracking()._group_maybe_done("g1"));
  // The false passed to get is the answer for a missing key, so an unhandled group needs no stored
  // mark.
  EXPECT_FALSE(reader::counts(env.store.kv().get("group_done:g1", false)));
  EXPECT_TRUE(closes().empty());
  // Only the status changes. The 75 already filled stay on the row and are what the next call
  // unwinds.
  env.placement().update("o1", OrderChange{.status = OrderStatus::cancelled});
  env.run(env.tracking()._group_maybe_done("g1"));
  env.run(env.engine.placement().tasks().join());
  EXPECT_TRUE(reader::counts(env.store.kv().get("group_done:g1", false)));
  EXPECT_EQ(closes(), (std::vector<Close>{{a.key(), "sell", 75}}));
  // The close's alert id is the entry's alert id plus the mode.
  EXPECT_EQ(env.store.sql().q("SELECT * FROM orders WHERE alert_id='a1:unwind'").size(), 1u);
}

// An alert's wait that ends before its group is handled (the group's
// outcome is not stored yet) answers from what its orders show.
TEST_F(Completion, AWaitThatEndsBeforeTheGroupIsHandledAnswersFromTheOrders) {
  struct Order {
    std::string status, broker_id, message;
  };
  struct Case {
    std::string name;
    std::vector<Order> orders;
    std::string result, reason, text;  // the answer's
  };
  // Where all orders were refused or failed, the text is the broker's message without its "not
  // placed: " prefix, so the two messages of the first case give one text. An order still going
  // out outweighs a refusal and only such orders are counted: one rejected, one sent and one new
  // give "2 orders going out". One open order is enough for "traded".
  const std::vector<Case> cases = {
      {"every order refused by the broker",
       {{"rejected", "B1", "not placed: RMS: margin exceeds"}, {"rejected", "B2", "RMS: margin exceeds"}},
       "rejected", "broker_rejected", "RMS: margin exceeds"},
      {"every order failed before it was sent",
       {{"failed", "", "not placed: the session expired"}},
       "rejected", "not_sent", "the session expired"},
      {"one still going out, none out", {{"new", "", ""}}, "sending", "", "1 order going out"},
      {"one refused, two going out", {{"rejected", "B1", "no"}, {"sent", "", ""}, {"new", "", ""}},
       "sending", "", "2 orders going out"},
      {"one out, one refused", {{"open", "B1", ""}, {"rejected", "B2", "no"}}, "traded", "", ""},
  };
  env.add_strategy("s1", Json{{"code", "ABCD"}});
  const Instrument inst = option("CE");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own alert and group (a1 with g1, a2 with g2), so nothing has to be
    // cleared in between.
    const std::string id = "a" + std::to_string(++n), group = "g" + std::to_string(n);
    // The alert is stored as traded in every case, so a different result in the answer has to come
    // from the orders.
    env.store.sql().x("INSERT INTO alerts(id, source, strategy, result, reason) VALUES(?, 'test', 's1', 'traded', '')",
                      {id});
    Json orders = Json::array();
    for (const Order& o : c.orders) {
      // The index is the count of orders listed so far, giving a1o0, a1o1 and so on, unique across
      // the cases.
      const std::string ref = id + "o" + std::to_string(orders.size());
      env.add_order(ref, "s1", "P1", inst.key(), "buy", 75,
                    Json{{"inst", dumps(inst.to_dict())}, {"alert_id", id}, {"group_id", group}, {"status", o.status},
                         {"broker_order_id", o.broker_id}, {"message", o.message}, {"product", "NRML"}});
      orders.push_back(Json{{"order_ref", ref}});
    }
    // Nothing here runs the group's completion, so the wait ends by its short limit of 0.05.
    const Json ack = env.run(env.tracking().placed_answer(
        Json{{"id", id}, {"result", "traded"}, {"reason", ""}, {"orders", orders}}, 0.05));
    EXPECT_EQ(ack["result"], c.result) << ack.dump();
    EXPECT_EQ(ack["reason"], c.reason);
    // An answer without a text passes as an empty one.
    EXPECT_EQ(ack.value("text", ""), c.text);
  }
}

}  // namespace
}  // namespace executor
