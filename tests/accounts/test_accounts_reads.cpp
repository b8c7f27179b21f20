// Funds (the account's health record), the broker's own book, and quotes
// asked of logged-in accounts, against a fake broker over HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "executor/accounts/accounts.h"
#include "executor/brokers/registry.h"
#include "executor/core/log.h"
#include "tests/support/accounts_env.h"
#include "tests/support/accounts_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_accounts_reads {

using test::Reply;

// Members are built in the order they stand: the fake broker needs the certificate folder, the
// environment needs the fake's CA file, and the two drivers need its address. Moving one above
// what it uses would read an unbuilt member.
class ReadsTest : public ::testing::Test {
 protected:
  test::TempDir certs;
  test::FakeBroker fake{certs.path()};
  test::AccountsEnv env{fake.ca_file().string()};
  test::AccountsTestPeer peer{env.parts};
  // Both drivers talk to the same fake server. The second has "/up" before its paths, so a test
  // can script and count "/quote" and "/up/quote" apart.
  test::TestDriver& zerodha = test::install_test_driver("zerodha", "Zerodha", fake.origin());
  test::TestDriver& upstox = test::install_test_driver("upstox", "Upstox", fake.origin() + "/up");
  Json live = {{"access_token", "tok"}, {"_at", iso()}};

  // Starts each test with the variable unset, whatever the machine's own environment holds. Tests
  // that set it to "0" expect reads from the paper source and no broker calls.
  test::ScopedEnv env_switch{LIVE_ENV, std::nullopt};
  void two_accounts_knowing_nifty();
  // Adds up the true comparisons as ones. The path must match in full, so calls("/quote") leaves
  // out requests to "/up/quote".
  int calls(const std::string& path) {
    int n = 0;
    for (const auto& r : fake.requests()) n += r.path() == path;
    return n;
  }
};

TEST_F(ReadsTest, FundsOfAPaperAccountComeFromTheExchange) {
  env.add("P", "paper");
  Json rec = env.run(env.reads.funds("P"));
  EXPECT_EQ(rec["source"], "paper");
  EXPECT_EQ(rec["funds"]["available"], "1000000");
  EXPECT_TRUE(rec["funds"]["used"].is_null());
  // A good read stamps the figures and the check with the same time; the next test shows the two
  // stamps drifting apart once a check fails.
  EXPECT_EQ(rec["funds_at"], rec["checked_at"]);
  EXPECT_FALSE(rec.contains("error"));
  // The record handed back is also the one kept in the health book, field for field.
  EXPECT_EQ(test::AccountsTestPeer::health(env.health)["P"], rec);
}

// Three reads of one account: a good one, a refused one and one while logged out. The later two
// must report their own error yet still carry the first one's figures with the time those were
// taken.
TEST_F(ReadsTest, FundsKeepTheLastGoodFiguresOfTheSameSource) {
  env.add("Z", "zerodha", Json::object(), live);
  fake.on("GET", "/funds", Reply::json({{"available", "1234.567"}, {"used", nullptr}, {"total", 100}}));
  Json good = env.run(env.reads.funds("Z"));
  EXPECT_EQ(good["source"], "zerodha");
  // Amounts come out as text with at most two places: "1234.567" becomes "1234.57" and the number
  // 100 becomes "100". A null stays null instead of turning into zero.
  EXPECT_EQ(good["funds"], (Json{{"available", "1234.57"}, {"used", nullptr}, {"total", "100"}}));
  ASSERT_TRUE(good.contains("funds_detail"));  // the generic detail of the whole reply
  ASSERT_TRUE(good.contains("funds_at"));

  // Moves the clock five seconds on, so the two checked_at stamps differ however quickly the reads
  // follow each other.
  env.wall.set([] { return system_seconds() + 5; });
  fake.on("GET", "/funds", Reply::json({{"message", "RMS down"}}, 503));
  Json bad = env.run(env.reads.funds("Z"));
  EXPECT_EQ(bad["error"], "Zerodha: funds check failed: HTTP 503: RMS down");
  EXPECT_NE(bad["checked_at"], good["checked_at"]);
  EXPECT_EQ(bad["funds"], good["funds"]);
  EXPECT_EQ(bad["funds_at"], good["funds_at"]);
  EXPECT_EQ(bad["funds_detail"], good["funds_detail"]);

  // Logged out: the broker is not asked; the figures stay.
  env.add("Z", "zerodha");
  int before = calls("/funds");
  Json out = env.run(env.reads.funds("Z"));
  EXPECT_EQ(out["error"], "not logged in: log in to this account on the executor first");
  EXPECT_EQ(out["funds"], good["funds"]);
  EXPECT_EQ(calls("/funds"), before);
}

// The health book first holds a paper record with 1000000 available. When the live read then
// fails, those figures must not appear under the broker's name, so the failed record has neither
// funds nor funds_at.
TEST_F(ReadsTest, FundsFromAnotherSourceAreNeverCarriedOver) {
  env.add("Z", "zerodha", Json::object(), live);
  env_switch.set(LIVE_ENV, "0");
  Json paper = env.run(env.reads.funds("Z"));
  EXPECT_EQ(paper["source"], "paper");
  EXPECT_EQ(paper["funds"]["available"], "1000000");
  EXPECT_EQ(calls("/funds"), 0);

  env_switch.set(LIVE_ENV, std::nullopt);
  fake.on("GET", "/funds", Reply::text("<html>bad gateway</html>", 502));
  Json failed = env.run(env.reads.funds("Z"));
  EXPECT_EQ(failed["source"], "zerodha");
  EXPECT_TRUE(failed.contains("error"));
  EXPECT_FALSE(failed.contains("funds"));
  EXPECT_FALSE(failed.contains("funds_at"));
}

// A reply nested tens of thousands of levels deep once ended the program
// as it was read; it now reads as any reply that is no JSON.
TEST_F(ReadsTest, ADeeplyNestedReplyReadsAsOneThatIsNoJson) {
  env.add("Z", "zerodha", Json::object(), live);
  fake.on("GET", "/funds", Reply::text("not json", 200));
  const Json plain = env.run(env.reads.funds("Z"));
  std::string deep;
  // Opens 65000 objects of five characters each, 325000 characters in all, and closes none of
  // them.
  for (int i = 0; i < 65000; ++i) deep += R"({"a":)";
  fake.on("GET", "/funds", Reply::text(deep, 200));
  const Json rec = env.run(env.reads.funds("Z"));
  EXPECT_EQ(rec["source"], "zerodha");
  // A key absent from both records compares as null with null, so the check also covers which keys
  // are there. The time stamps are left out because the two reads happen at different moments.
  for (const char* k : {"funds", "funds_detail", "error"}) EXPECT_EQ(rec.value(k, Json()), plain.value(k, Json())) << k;
}

TEST_F(ReadsTest, FirstFailedReadHasOnlyTheStampSourceAndError) {
  env.add("Z", "zerodha", Json::object(), live);
  fake.on("GET", "/funds", Reply::text("", 500));
  Json rec = env.run(env.reads.funds("Z"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // The keys are compared in order. "source" before "error" is not alphabetical, so this also
  // relies on Json keeping the order in which keys were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "source", "error"}));
}

// Two different failures: an unknown account is a BrokerError, while an account whose broker has
// no driver ends in std::out_of_range. The second leaves no health record behind.
TEST_F(ReadsTest, FundsOfAMissingAccountOrDriverFail) {
  EXPECT_THROW(env.run(env.reads.funds("nobody")), BrokerError);
  env.add("S", "not-a-loaded-broker", Json::object(), live);
  EXPECT_THROW(env.run(env.reads.funds("S")), std::out_of_range);
  EXPECT_FALSE(test::AccountsTestPeer::health(env.health).contains("S"));
}

// Orders are refused while positions answer. The failed half becomes an empty list with its own
// orders_error, and the other half is still delivered, with the reply's qty of -75 shown as
// net_qty.
TEST_F(ReadsTest, BrokerBookReadsEachHalfOnItsOwn) {
  env.add("Z", "zerodha", Json::object(), live);
  fake.on("GET", "/orders", Reply::json({{"message", "session expired"}}, 401));
  fake.on("GET", "/positions", Reply::json({{"data", {{{"symbol", "NIFTY25JAN23000CE"}, {"qty", -75}}}}}));
  Json book = env.run(env.reads.broker_book("Z"));
  EXPECT_EQ(book["source"], "zerodha");
  EXPECT_TRUE(book["orders"].empty());
  EXPECT_EQ(book["orders_error"], "Zerodha: order book refused (HTTP 401): log in again");
  ASSERT_EQ(book["positions"].size(), 1u);
  EXPECT_EQ(book["positions"][0]["symbol"], "NIFTY25JAN23000CE");
  EXPECT_EQ(book["positions"][0]["net_qty"], -75);
  EXPECT_FALSE(book.contains("positions_error"));
}

// Ties go to the even digit: 12.345 gives 12.34 because 4 is even, 12.355 gives 12.36 because 5 is
// odd. Rounding sets two places, so "12.304" becomes "12.30", while "1234.5" already fits and
// keeps its single place. Text that is no finite number passes through as it is.
TEST(MoneyTextTest, AtMostTwoPlacesHalfEven) {
  std::vector<std::pair<Json, std::string>> cases = {
      {"abc", "abc"}, {5, "5"}, {0.125, "0.12"}, {"12.345", "12.34"}, {"12.355", "12.36"},
      {"100", "100"}, {"1234.5", "1234.5"}, {"12.304", "12.30"}, {"NaN", "NaN"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(_money(in), want) << in.dump();
}

// ---------------------------------------------------------------- quotes

const Instrument NIFTY("NFO", "NIFTY", "CE", "2025-01-30", "23000", 75, "101");
const Instrument BANK("NFO", "BANKNIFTY", "PE", "2025-01-29", "48000", 30, "202");

// Builds each row's broker token as "T" plus the exchange token, so NIFTY is "T101" and BANK is
// "T202" in the scripted replies. The exchange token is dereferenced, so each instrument passed in
// must have one.
std::shared_ptr<const Master> master_of(std::initializer_list<Instrument> insts) {
  auto m = std::make_shared<Master>();
  for (const auto& i : insts) m->put(MasterRow{i.key(), i.symbol(), "T" + *i.exch_token(), *i.exch_token(), i.lot_size()});
  return m;
}

// U is added first but Z is named as preferred, so the order of asking cannot come from the order
// of adding.
TEST_F(ReadsTest, QuotesAskPreferredAccountsFirstAndStopWhenAllArePriced) {
  env.add("U", "upstox", Json::object(), live, {{"label", "Spare"}});
  env.add("Z", "zerodha", Json::object(), live, {{"label", "Main"}});
  peer.masters()["zerodha"] = master_of({NIFTY});
  peer.masters()["upstox"] = master_of({NIFTY, BANK});
  peer.master_day()["zerodha"] = peer.master_day()["upstox"] = env.wall.today();
  // The last price is 0, so the price is the middle of bid and ask: (100 + 101) / 2 = 100.5,
  // marked by the final true in the expected Price.
  fake.on("POST", "/quote", Reply::json({{"data", {{"T101", {{"ltp", 0}, {"bid", "100"}, {"ask", "101"}}}}}}));
  // This reply also prices T101, at 1. That figure must not replace the 100.5 already found by the
  // first account.
  fake.on("POST", "/up/quote", Reply::json({{"data", {{"T202", {{"ltp", "250.5"}}}, {"T101", {{"ltp", "1"}}}}}}));

  // NIFTY is asked for twice and still counts once: two prices come back for three instruments.
  auto prices = env.run(env.reads.quotes({NIFTY, BANK, NIFTY}, {"Z"}));
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_EQ(prices[NIFTY.key()], (Price{Decimal("100.5"), Decimal("100"), Decimal("101"), "Zerodha (Main)", true}));
  EXPECT_EQ(prices[BANK.key()].ltp, Decimal("250.5"));
  EXPECT_EQ(prices[BANK.key()].source, "Upstox (Spare)");
  // The second account was asked only for what the first could not price.
  auto up = fake.requests().back();
  EXPECT_EQ(up.path(), "/up/quote");
  EXPECT_EQ(loads(up.body)["tokens"], Json({"T202"}));

  // Everything priced by the first account: the second is not asked at all.
  int before = calls("/up/quote");
  env.run(env.reads.quotes({NIFTY}, {"Z"}));
  EXPECT_EQ(calls("/up/quote"), before);
}

// Two logged-in accounts whose masters of today both hold NIFTY.
void ReadsTest::two_accounts_knowing_nifty() {
  // Defined down here because it uses NIFTY and master_of, which are declared after the class.
  env.add("Z", "zerodha", Json::object(), live);
  env.add("U", "upstox", Json::object(), live);
  peer.masters()["zerodha"] = master_of({NIFTY});
  peer.masters()["upstox"] = master_of({NIFTY});
  peer.master_day()["zerodha"] = peer.master_day()["upstox"] = env.wall.today();
}

TEST_F(ReadsTest, QuotesPassOverFailingAndEmptyAccounts) {
  two_accounts_knowing_nifty();
  fake.on("POST", "/quote", Reply::text("not json", 500));
  // A last price of "0" with a null bid is no price at all, so this account adds nothing to the
  // result.
  fake.on("POST", "/up/quote", Reply::json({{"data", {{"T101", {{"ltp", "0"}, {"bid", nullptr}}}}}}));

  test::LogCapture logs;
  // The first account's broker answers 500 with no prices; the second gives only zeros.
  auto prices = env.run(env.reads.quotes({NIFTY}, {"Z", "U"}));
  EXPECT_TRUE(prices.empty());

  // A driver that cannot quote is passed over without a word.
  zerodha.has_quote = false;
  upstox.has_quote = false;
  EXPECT_TRUE(env.run(env.reads.quotes({NIFTY}, {"Z"})).empty());
  // The capture began before the 500 reply, so this shows that neither that reply nor a driver
  // without quotes writes a "prices from" line.
  EXPECT_EQ(logs.text().find("prices from"), std::string::npos) << logs.text();
  // Quoting is switched back on first, so that the empty result below can only come from the
  // environment switch.
  zerodha.has_quote = upstox.has_quote = true;

  env_switch.set(LIVE_ENV, "0");
  int before = calls("/quote");
  EXPECT_TRUE(env.run(env.reads.quotes({NIFTY}, {"Z"})).empty());
  EXPECT_EQ(calls("/quote"), before);
}

// Unlike the HTTP 500 in the test before, a connection that fails outright is logged, once, and
// the next account is still asked.
TEST_F(ReadsTest, QuotesLogAFailingAccountAndAskTheNext) {
  two_accounts_knowing_nifty();
  // The first account's broker is unreachable: a transport error.
  zerodha.origin = "https://127.0.0.1:" + std::to_string(test::free_port());
  fake.on("POST", "/up/quote", Reply::json({{"data", {{"T101", {{"ltp", "99"}}}}}}));
  test::LogCapture logs;
  auto prices = env.run(env.reads.quotes({NIFTY}, {"Z", "U"}));
  EXPECT_EQ(prices[NIFTY.key()].ltp, Decimal("99"));
  auto said = logs.messages("INFO");
  ASSERT_EQ(said.size(), 1u) << logs.text();
  EXPECT_TRUE(said[0].starts_with("prices from Z failed: ")) << said[0];
}

}  // namespace
}  // namespace executor
