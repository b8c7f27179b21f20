// A declared symbol master: which rows it keeps, how it files them, and the
// file it refuses, read the same from CSV and from JSON objects.
#include <gtest/gtest.h>

#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/core/text.h"

namespace executor::brokers {
namespace test_broker_kit_master_table {

std::optional<Decimal> d(std::string_view s) { return Decimal::parse(s); }

std::string day_first(std::string_view cell) { return kit::read_date(cell, {"%d-%b-%Y"}).value_or(""); }

// A table of the usual shape: exchange words of its own, index and stock
// kinds with the option's side in a column of its own, shares on NSE, a
// lot that must read.
const kit::MasterFields TABLE = {.label = "Test",
                                 .exchange = "exch",
                                 .kind = "kind",
                                 .option = "opt",
                                 .series = "series",
                                 .underlying = "name",
                                 .expiry = "expiry",
                                 .strike = "strike",
                                 .symbol = "symbol",
                                 .symbol_alt = "desc",
                                 .token = "token",
                                 .lot = "lot",
                                 .tick = "tick",
                                 .exchanges = {{"NSEFO", "NFO"}, {"BSEFO", "BFO"}, {"NSECM", "NSE"}},
                                 .kinds = {{"FUTIDX", kit::MasterKind::future},
                                           {"OPTIDX", kit::MasterKind::option},
                                           {"EQ", kit::MasterKind::equity}},
                                 .expiry_of = day_first,
                                 .lot_of = kit::checked_whole_cell,
                                 .upper_underlying = true,
                                 .needs_token = true};

const std::string HEAD = "exch,kind,opt,series,name,expiry,strike,symbol,desc,token,lot,tick\n";

std::string as_objects(const std::string& csv) {
  kit::CsvTable t{kit::CsvReader(std::string_view(csv))};
  Json list = Json::array();
  while (t.next()) {
    Json o = Json::object();
    for (std::size_t i = 0; i < t.header().size(); ++i) o[t.header()[i]] = std::string(t.at(i));
    list.push_back(o);
  }
  return list.dump();
}

TEST(KitMasterTable, KeepsTheRowsItsTableNamesFromCsvAndObjectsAlike) {
  const std::string csv = HEAD +
                          "NSEFO,FUTIDX,,,nifty,30-Jan-2025,,NIFTYFUT,,101, 75 ,0.05\n"
                          "nsefo,optidx,ce,,NIFTY,30-Jan-2025,23500.00,NIFTY23500CE,,102,75,\n"
                          "BSEFO,OPTIDX,PE,,SENSEX,31-Jan-2025,80000,,SENSEX PE,103,20,0.05\n"
                          "NSECM,EQ,,EQ,INFY,,,INFY-EQ,,104,1,0.05\n"
                          "NSECM,EQ,,BE,INFY,,,INFY-BE,,105,1,0.05\n"   // not the EQ series
                          "MCX,FUTIDX,,,GOLD,30-Jan-2025,,GOLDFUT,,106,1,1\n"  // an exchange not named
                          "NSEFO,FUTSTK,,,TCS,30-Jan-2025,,TCSFUT,,107,1,1\n"  // a kind not named
                          "NSEFO,OPTIDX,XX,,NIFTY,30-Jan-2025,1,X,,108,75,1\n"  // no side
                          "NSEFO,OPTIDX,CE,,NIFTY,30-Jan-2025,,X,,109,75,1\n"   // no strike
                          "NSEFO,FUTIDX,,,NIFTY,someday,,X,,110,75,1\n"         // no expiry
                          "NSEFO,FUTIDX,,,,30-Jan-2025,,X,,111,75,1\n"          // no underlying
                          "NSEFO,FUTIDX,,,NIFTY,30-Jan-2025,,X,,,75,1\n";       // no token
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|FUT|2025-01-30|", "NIFTYFUT", "101", "101", 75, d("0.05"), 0},
      {"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY23500CE", "102", "102", 75, std::nullopt, 0},
      {"BFO|SENSEX|PE|2025-01-31|80000", "SENSEX PE", "103", "103", 20, d("0.05"), 0},
      {"NSE|INFY|EQ||", "INFY-EQ", "104", "104", 1, d("0.05"), 0},
  };
  EXPECT_EQ(kit::master_csv(TABLE, csv), want);
  EXPECT_EQ(kit::master_objects(TABLE, as_objects(csv)), want);
  EXPECT_TRUE(kit::master_csv(TABLE, "").empty());
  EXPECT_TRUE(kit::master_csv(TABLE, HEAD).empty());
}

TEST(KitMasterTable, RefusesTheFileAtTheFirstKeptRowItCannotRead) {
  auto refused = [&](const kit::MasterFields& f, const std::string& csv) {
    try {
      kit::master_csv(f, csv);
    } catch (const BrokerError& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  // A passed-over row with a bad lot does not stop the file; a kept one does.
  EXPECT_EQ(refused(TABLE, HEAD + "MCX,FUTIDX,,,GOLD,30-Jan-2025,,G,,1,lots,1\n"
                                  "NSEFO,FUTIDX,,,NIFTY,30-Jan-2025,,NIFTYFUT,,2,lots,1\n"),
            "Test symbol list, row 2: the lot size \"lots\" of NIFTYFUT is not a number");
  kit::MasterFields required = TABLE;
  required.required = "symbol";
  EXPECT_EQ(refused(required, "exch,kind,name,expiry,token,lot\nMCX,FUTIDX,N,30-Jan-2025,1,1\n"
                              "NSEFO,FUTIDX,N,30-Jan-2025,1,1\n"),
            "Test symbol list, row 2: the list has no symbol column");
  EXPECT_EQ(refused(required, HEAD + "NSEFO,FUTIDX,,,N,30-Jan-2025,,S,,1,1,1\n"), "read");
}

TEST(KitMasterTable, SidesFromTheSymbolKindsByTheirFirstLettersAndAHookForTheRest) {
  kit::MasterFields f = {.label = "Test",
                         .exchange = "exch",
                         .kind = "kind",
                         .underlying = "name",
                         .expiry = "expiry",
                         .strike = "strike",
                         .symbol = "symbol",
                         .token = "token",
                         .kinds = {{"FUT", kit::MasterKind::future}, {"OPT", kit::MasterKind::option}},
                         .kind_letters = 3,
                         // A name written "NIFTY 50" files under its first word; "SKIP" is passed over.
                         .more = [](const kit::MasterCells& c, kit::MasterDraft& d) {
                           d.underlying = to_upper(c.underlying.substr(0, c.underlying.find(' ')));
                           return d.underlying != "SKIP";
                         }};
  const std::string csv =
      "exch,kind,name,expiry,strike,symbol,token\n"
      "NFO,OPTIDX,Nifty 50,2025-01-30,23500,NIFTY25JAN23500PE,1\n"
      "NFO,OPTSTK,TCS,2025-01-30,4000,TCS25JAN4000ce,2\n"  // the side in lower case is no side
      "NFO,FUTSTK,TCS,2025-01-30,,TCS25JANFUT,3\n"
      "NFO,FUTIDX,skip,2025-01-30,,SKIPFUT,4\n";
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|PE|2025-01-30|23500", "NIFTY25JAN23500PE", "1", "1", 0, std::nullopt, 0},
      {"NFO|TCS|FUT|2025-01-30|", "TCS25JANFUT", "3", "3", 0, std::nullopt, 0},
  };
  EXPECT_EQ(kit::master_csv(f, csv), want);
  // A table that keeps all files what it can of incomplete rows.
  f.more = nullptr;
  f.keeps_all = true;
  EXPECT_EQ(kit::master_csv(f, "exch,kind,name,expiry,strike,symbol,token\nNFO,OPTIDX,,,x,NPE,5\n"),
            (std::vector<MasterRow>{{"NFO||PE||", "NPE", "5", "5", 0, std::nullopt, 0}}));
}

}  // namespace test_broker_kit_master_table
}  // namespace executor::brokers
