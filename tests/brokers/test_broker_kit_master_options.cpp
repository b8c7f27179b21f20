// A declared master's finer rules: a side read by the broker's own rule, NSE
// shares whose series is asked only where the file lists it, a row wider
// than its header, and a lot and a largest order read by different rules.
#include <gtest/gtest.h>

#include "executor/brokers/kit/master_table.h"
#include "tests/support/broker_replies.h"

namespace executor::brokers {
namespace test_broker_kit_master_options {

using test::refusal;

// Feeds short symbol lists to master_csv and master_objects under tables that differ by one rule,
// and compares the keys of the rows kept. A MasterFields value names the columns and rules; each
// test copies OPTIONS or SHARES before changing it, so the shared tables stay as declared. A key
// is exchange, underlying, type, expiry and strike joined by bars, so it shows which row was kept
// and how its side was read.
std::vector<std::string> keys_of(const std::vector<MasterRow>& rows) {
  std::vector<std::string> out;
  for (const MasterRow& r : rows) out.push_back(r.inst_key);
  return out;
}

// With no exchanges listed the exchange word goes into the key as it stands, and with no token
// column named a row is kept without one.
const kit::MasterFields OPTIONS = {.label = "Test",
                                   .exchange = "exch",
                                   .kind = "kind",
                                   .option = "side",
                                   .underlying = "name",
                                   .expiry = "expiry",
                                   .strike = "strike",
                                   .symbol = "symbol",
                                   .kinds = {{"OPT", kit::MasterKind::option}}};

TEST(KitMasterOptions, ASideReaderDecidesOverTheOptionCellAndTheSymbol) {
  // Each row has its own strike, so the keys tell which rows were kept. The side cell and the
  // symbol's ending agree only at 23500.
  const std::string text = "exch,kind,side,name,expiry,strike,symbol\n"
                           "NFO,OPT,CE,NIFTY,2025-01-30,23500,NIFTY25JAN23500CE\n"
                           "NFO,OPT,,NIFTY,2025-01-30,23600,NIFTY25JAN23600PE\n"
                           "NFO,OPT,pe,NIFTY,2025-01-30,23700,NIFTY25JAN23700XX\n"
                           "NFO,OPT,XX,NIFTY,2025-01-30,23800,NIFTY25JAN23800CE\n";
  // A table that names the option column reads the side from it alone, in any case.
  EXPECT_EQ(keys_of(kit::master_csv(OPTIONS, text)),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-01-30|23500", "NFO|NIFTY|PE|2025-01-30|23700"}));
  // Without one, the symbol's last two letters say it, in capitals only.
  kit::MasterFields no_column = OPTIONS;
  // Now 23700 is lost, since its symbol ends in XX, and 23600 and 23800 come in by their symbols.
  no_column.option = {};
  EXPECT_EQ(keys_of(kit::master_csv(no_column, text + "NFO,OPT,,NIFTY,2025-01-30,23900,NIFTY25JAN23900ce\n")),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-01-30|23500", "NFO|NIFTY|PE|2025-01-30|23600",
                                      "NFO|NIFTY|CE|2025-01-30|23800"}));
  // A reader's word that is no side passes the row over.
  kit::MasterFields by_symbol = OPTIONS;
  // The subtraction needs a symbol of at least two letters, which every row here has.
  by_symbol.option_of = [](const kit::MasterCells& c) { return std::string(c.symbol.substr(c.symbol.size() - 2)); };
  // The option column is still named here, yet 23800 is a call although its cell says XX, and
  // 23700 is dropped although its cell says pe.
  EXPECT_EQ(keys_of(kit::master_csv(by_symbol, text)),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-01-30|23500", "NFO|NIFTY|PE|2025-01-30|23600",
                                      "NFO|NIFTY|CE|2025-01-30|23800"}));
}

// The series column is named but not marked optional, so an NSE share is kept only when its series
// reads EQ.
const kit::MasterFields SHARES = {.label = "Test",
                                  .exchange = "exch",
                                  .kind = "kind",
                                  .series = "series",
                                  .underlying = "name",
                                  .token = "token",
                                  .exchanges = {{"NSE", "NSE"}, {"BSE", "BSE"}},
                                  .kinds = {{"EQ", kit::MasterKind::equity}}};

TEST(KitMasterOptions, NseSharesNeedTheirSeriesWhereTheFileListsIt) {
  // TCS has another series and WIPRO a blank one, and both are dropped. ITC is in series A and
  // stays, because the rule binds NSE alone.
  const std::string listed = "exch,kind,name,token,series\nNSE,EQ,INFY,1,EQ\nNSE,EQ,TCS,2,BE\nNSE,EQ,WIPRO,3,\n"
                             "BSE,EQ,ITC,4,A\n";
  const std::string unlisted = "exch,kind,name,token\nNSE,EQ,INFY,1\nBSE,EQ,ITC,4\n";
  kit::MasterFields if_listed = SHARES;
  // This forgives a missing column, not a blank cell: WIPRO is still dropped from the list that
  // has the column.
  if_listed.series_optional = true;
  const struct {
    const kit::MasterFields* fields;
    const std::string* text;
    std::vector<std::string> want;
  } cases[] = {
      {&SHARES, &listed, {"NSE|INFY|EQ||", "BSE|ITC|EQ||"}},
      {&SHARES, &unlisted, {"BSE|ITC|EQ||"}},
      {&if_listed, &listed, {"NSE|INFY|EQ||", "BSE|ITC|EQ||"}},
      {&if_listed, &unlisted, {"NSE|INFY|EQ||", "BSE|ITC|EQ||"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys_of(kit::master_csv(*c.fields, *c.text)), c.want) << *c.text << c.fields->series_optional;
  // In a JSON master each object lists the series or not.
  EXPECT_EQ(keys_of(kit::master_objects(if_listed, R"([{"exch":"NSE","kind":"EQ","name":"INFY","token":"1"},
      {"exch":"NSE","kind":"EQ","name":"TCS","token":"2","series":"BE"}])")),
            (std::vector<std::string>{"NSE|INFY|EQ||"}));
}

TEST(KitMasterOptions, ARowWiderThanItsHeaderRefusesTheFileWhereTheTableSaysSo) {
  kit::MasterFields strict = SHARES;
  strict.refuses_wide_rows = true;
  // The wide row is on MCX, which the table does not name, so a refusal shows that width is
  // checked even on a row that would be passed over.
  const std::string text = "exch,kind,name,token\nBSE,EQ,ITC,4\nMCX,EQ,GOLD,5,extra\n";
  EXPECT_EQ(refusal([&] { kit::master_csv(strict, text); }), "Test symbol list, row 2: the row has 5 cells for 4 columns");
  // Without the rule the MCX row is merely passed over and ITC is left.
  EXPECT_EQ(kit::master_csv(SHARES, text).size(), 1u);
  EXPECT_EQ(kit::master_csv(strict, "exch,kind,name,token\nBSE,EQ,ITC\n").size(), 1u) << "a short row reads";
}

TEST(KitMasterOptions, ALotAndALargestOrderKeepTheirOwnReadings) {
  kit::MasterFields f = SHARES;
  f.lot = "lot";
  f.freeze = "freeze";
  // Both readers ignore their text and both cells hold 7, so 1 and 500 can only come from the
  // reader set for each column.
  f.lot_of = [](std::string_view) -> std::optional<std::int64_t> { return 1; };
  f.freeze_of = [](std::string_view) -> std::optional<std::int64_t> { return 500; };
  const std::vector<MasterRow> rows = kit::master_csv(f, "exch,kind,name,token,lot,freeze\nBSE,EQ,ITC,4,7,7\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].lot_size, 1);
  EXPECT_EQ(rows[0].freeze_qty, 500);
}

}  // namespace test_broker_kit_master_options
}  // namespace executor::brokers
