// A declared symbol master: which rows it keeps and how it files them, the
// file it refuses, read the same from CSV and from JSON objects, and the
// finer rules a table may ask for (its own readers and refusal words,
// quoted cells, exchange words as written, kinds and sides read by the
// broker's rule, the series column, wide rows, hooks).
#include <gtest/gtest.h>

#include <stdexcept>

#include "executor/brokers/kit/json_rows.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/core/text.h"
#include "tests/support/broker_replies.h"

namespace executor::brokers {
namespace test_broker_kit_master_table {

using test::refusal;

// Runs small symbol lists through master_csv and master_objects and compares the rows, their keys
// or the text of the refusal. A MasterFields value names the columns and rules, and tests change a
// copy of it to switch a rule on. Readers and hooks get the row's MasterCells, and the more hook
// may also alter the MasterDraft or pass the row over. A key joins exchange, underlying, type,
// expiry and strike with bars, so it shows both that a row was kept and how it was filed. The
// inner namespaces hold their own tables and texts under names that may repeat.
std::optional<Decimal> d(std::string_view s) { return Decimal::parse(s); }

// Order is kept, so comparing the keys also checks that rows come out in the order of the file.
std::vector<std::string> keys_of(const std::vector<MasterRow>& rows) {
  std::vector<std::string> out;
  for (const MasterRow& r : rows) out.push_back(r.inst_key);
  return out;
}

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
                                 .expiry_layout = "%d-%b-%Y",
                                 .lot_of = kit::checked_whole_cell,
                                 .upper_underlying = true,
                                 .needs_token = true};

// The columns stand in this order in every row below; a row with a blank cell still needs its
// comma, or later cells would shift under the wrong name.
const std::string HEAD = "exch,kind,opt,series,name,expiry,strike,symbol,desc,token,lot,tick\n";

// Turns a CSV text into a JSON list with one object per row, keyed by the header. Every value is
// written as a text and a blank cell as an empty text, so the JSON reader gets the same cells as
// the CSV reader.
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
  // The first four rows are kept. Each of the others breaks one rule, so a rule that stopped
  // working would add a row to the result.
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
  // The first row's nifty is filed in capitals and its padded lot reads as 75. The second matches
  // its exchange and kind in lower case, and its strike 23500.00 becomes 23500. The third has no
  // symbol, so the desc column gives it. The closing 0 is the largest order, for which this table
  // names no column.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|FUT|2025-01-30|", "NIFTYFUT", "101", "101", 75, d("0.05"), 0},
      {"NFO|NIFTY|CE|2025-01-30|23500", "NIFTY23500CE", "102", "102", 75, std::nullopt, 0},
      {"BFO|SENSEX|PE|2025-01-31|80000", "SENSEX PE", "103", "103", 20, d("0.05"), 0},
      {"NSE|INFY|EQ||", "INFY-EQ", "104", "104", 1, d("0.05"), 0},
  };
  EXPECT_EQ(kit::master_csv(TABLE, csv), want);
  EXPECT_EQ(kit::master_objects(TABLE, as_objects(csv)), want);
  // An empty text and a header alone both give an empty list, not a refusal.
  EXPECT_TRUE(kit::master_csv(TABLE, "").empty());
  EXPECT_TRUE(kit::master_csv(TABLE, HEAD).empty());
}

TEST(KitMasterTable, RefusesTheFileAtTheFirstKeptRowItCannotRead) {
  // Gives the refusal's message, or the words no error when the file is read to its end.
  auto refused = [](const kit::MasterFields& f, const std::string& csv) {
    return refusal([&] { kit::master_csv(f, csv); });
  };
  // A passed-over row with a bad lot does not stop the file; a kept one does.
  EXPECT_EQ(refused(TABLE, HEAD + "MCX,FUTIDX,,,GOLD,30-Jan-2025,,G,,1,lots,1\n"
                                  "NSEFO,FUTIDX,,,NIFTY,30-Jan-2025,,NIFTYFUT,,2,lots,1\n"),
            "Test symbol list, row 2: the lot size \"lots\" of NIFTYFUT is not a number");
  // A required column is asked for only when a row is to be kept: the MCX row goes by without it,
  // so the message names row 2.
  kit::MasterFields required = TABLE;
  required.required = "symbol";
  EXPECT_EQ(refused(required, "exch,kind,name,expiry,token,lot\nMCX,FUTIDX,N,30-Jan-2025,1,1\n"
                              "NSEFO,FUTIDX,N,30-Jan-2025,1,1\n"),
            "Test symbol list, row 2: the list has no symbol column");
  // The same table reads a list that has the column, so it was the missing header that refused the
  // file above.
  EXPECT_EQ(refused(required, HEAD + "NSEFO,FUTIDX,,,N,30-Jan-2025,,S,,1,1,1\n"), "no error");
}

TEST(KitMasterTable, SidesFromTheSymbolKindsByTheirFirstLettersAndAHookForTheRest) {
  // Only the first three letters of a kind count, so OPTIDX and OPTSTK are both options and FUTSTK
  // and FUTIDX both futures. No option column is named, which leaves the side to the symbol's
  // ending.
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
                           // With no blank in the name, find gives npos and substr takes the whole
                           // word, so TCS stays TCS while Nifty 50 becomes NIFTY.
                           d.underlying = to_upper(c.underlying.substr(0, c.underlying.find(' ')));
                           // Returning false passes the row over. The name is already in capitals
                           // here, so skip in the file matches.
                           return d.underlying != "SKIP";
                         }};
  const std::string csv =
      "exch,kind,name,expiry,strike,symbol,token\n"
      "NFO,OPTIDX,Nifty 50,2025-01-30,23500,NIFTY25JAN23500PE,1\n"
      "NFO,OPTSTK,TCS,2025-01-30,4000,TCS25JAN4000ce,2\n"  // the side in lower case is no side
      "NFO,FUTSTK,TCS,2025-01-30,,TCS25JANFUT,3\n"
      "NFO,FUTIDX,skip,2025-01-30,,SKIPFUT,4\n";
  // The lot is 0 and the tick empty because the table names neither column.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|PE|2025-01-30|23500", "NIFTY25JAN23500PE", "1", "1", 0, std::nullopt, 0},
      {"NFO|TCS|FUT|2025-01-30|", "TCS25JANFUT", "3", "3", 0, std::nullopt, 0},
  };
  EXPECT_EQ(kit::master_csv(f, csv), want);
  // A table that keeps all files what it can of incomplete rows.
  f.more = nullptr;
  // The row has no underlying, no expiry and a strike that is no number, and those parts of its
  // key are left empty. The side still comes from the symbol NPE.
  f.keeps_all = true;
  EXPECT_EQ(kit::master_csv(f, "exch,kind,name,expiry,strike,symbol,token\nNFO,OPTIDX,,,x,NPE,5\n"),
            (std::vector<MasterRow>{{"NFO||PE||", "NPE", "5", "5", 0, std::nullopt, 0}}));
}


namespace table_rules {

// Inside this namespace the name hides the longer header above. It has no series column, although
// table() names one.
const std::string HEAD = "exch,kind,und,exp,strike,sym,tok,lot,freeze\n";

// Returns a new table on every call, so a test can set readers and hooks on its own without
// touching another's.
kit::MasterFields table() {
  return {.label = "Test",
          .exchange = "exch",
          .kind = "kind",
          .series = "series",
          .underlying = "und",
          .expiry = "exp",
          .strike = "strike",
          .symbol = "sym",
          .token = "tok",
          .lot = "lot",
          .freeze = "freeze",
          .exchanges = {{"NFO", "NFO"}, {"NSE", "NSE"}},
          .kinds = {{"FUT", kit::MasterKind::future},
                    {"OPT", kit::MasterKind::option},
                    {"EQ", kit::MasterKind::equity}}};
}

TEST(KitMasterTable, LotsAndLargestOrdersAreReadByTheirOwnReaders) {
  // Both readers ignore the text they are given, so the results 1 and 2 show which reader served
  // which column.
  kit::MasterFields f = table();
  f.lot_of = [](std::string_view) -> std::optional<std::int64_t> { return 1; };
  f.freeze_of = [](std::string_view) -> std::optional<std::int64_t> { return 2; };
  // The same text in both columns: what the lot's reader made of it is not
  // the largest order.
  const auto rows = kit::master_csv(f, HEAD + "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,5,5\n");
  // Stops the test here if nothing was kept, since rows[0] would then read past the end of an
  // empty list.
  ASSERT_EQ(rows.size(), 1u);
  // The two 7s are the token; the 1 is the lot and the last 2 the largest order, though both cells
  // held 5.
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|FUT|2025-01-30|", "NIFTYFUT", "7", "7", 1, std::nullopt, 2}));
}

TEST(KitMasterTable, ACountThatIsNoNumberRefusesTheFileInTheBrokersWords) {
  // A readable row comes first, so the broken one is row 2 and the message must count rows, not
  // just name the first.
  const std::string good = "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,75,1800\n";
  // Words a refusal from all four things it is handed: the row number from the cells, the
  // underlying from the draft, the column and the cell's text. The draft must already hold its
  // underlying when this is called.
  auto broker_words = [](const kit::MasterCells& c, const kit::MasterDraft& d, std::string_view column,
                         std::string_view cell) {
    return std::string(column) + " \"" + std::string(cell) + "\" on row " + std::to_string(c.row) + " of " +
           d.underlying;
  };
  struct Case {
    bool worded;
    std::string row, want;
  };
  // The unreadable cell is once the lot and once the largest order, first in the kit's own words
  // and then in the broker's. In the last case both are unreadable, but a future without an expiry
  // is dropped before they matter.
  const Case cases[] = {
      {false, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,x,1800\n",
       "Test symbol list, row 2: the lot size \"x\" of NIFTYFUT is not a number"},
      {false, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,75,y\n",
       "Test symbol list, row 2: the largest order quantity \"y\" of NIFTYFUT is not a number"},
      {true, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,x,1800\n", "lot \"x\" on row 2 of NIFTY"},
      {true, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,75,y\n", "freeze \"y\" on row 2 of NIFTY"},
      // A row passed over is never read for its counts.
      {true, "NFO,FUT,NIFTY,,,NIFTYFUT,7,x,y\n", "no error"},
  };
  for (const Case& c : cases) {
    kit::MasterFields f = table();
    // Both columns need a reader that checks its text, as either may be the one that refuses the
    // file.
    f.lot_of = f.freeze_of = kit::checked_whole_cell;
    if (c.worded) f.refusal = broker_words;
    EXPECT_EQ(refusal([&] { kit::master_csv(f, HEAD + good + c.row); }), c.want) << c.row;
  }
}

TEST(KitMasterTable, QuotedCellsLoseTheirQuotesAndTheBlanksAroundThem) {
  // Blanks occur before the opening quote and after the closing one, in the header as well as in
  // the rows, so column names must be stripped too or none would be found.
  kit::MasterFields f = table();
  f.quoted_cells = true;
  // The second row has no quotes and reads the same way. The third ends in XX, which is no side,
  // so only two keys are expected.
  const std::string text = " \"exch\", \"kind\" ,\"und\",\"exp\",\"strike\",\"sym\",\"tok\"\n"
                           " \"NFO\" ,\"OPT\",NIFTY, \"2025-01-30\" ,\"23500.00\",\"NIFTY23500CE\",\"1\"\n"
                           "NFO,OPT,NIFTY,2025-01-30,23500,NIFTY23500PE,2\n"
                           "NFO,OPT,NIFTY,2025-01-30,23500,NIFTY23500XX,3\n";
  EXPECT_EQ(keys_of(kit::master_csv(f, text)),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-01-30|23500", "NFO|NIFTY|PE|2025-01-30|23500"}));
}

TEST(KitMasterTable, AHookMayMakeAShareOrAskHowAValueWasWritten) {
  // A future on the cash exchange is a share: without an expiry it is kept.
  kit::MasterFields shares = table();
  // The hook has to run before the row is judged complete: SBIN on NSE has no expiry and would be
  // dropped as a future, but as a share it needs none. The draft's type is the very word that goes
  // into the key.
  shares.more = [](const kit::MasterCells&, kit::MasterDraft& d) {
    if (d.exch == "NSE") {
      d.type = "EQ";
      d.expiry.clear();
    }
    // True leaves the row to the usual checks, so the NFO future without an expiry is still
    // dropped.
    return true;
  };
  EXPECT_EQ(keys_of(kit::master_csv(shares, HEAD + "NSE,FUT,SBIN,,,SBIN,1,1,\nNFO,FUT,SBIN,,,SBINFUT,2,1,\n")),
            (std::vector<std::string>{"NSE|SBIN|EQ||"}));

  // A JSON row's hook sees its object: an expiry written as a text is refused.
  kit::MasterFields numbers = table();
  // A CSV row has no object, so the null test must come before quoted is asked. It also makes this
  // hook pass over every CSV row.
  numbers.more = [](const kit::MasterCells& c, kit::MasterDraft&) {
    return c.object != nullptr && !c.object->quoted("exp");
  };
  // The two rows differ in how the expiry is written, a bare number for A and a text for B. With
  // no expiry layout set, the digits go into the key as they stand.
  const std::string list = R"([{"exch":"NFO","kind":"FUT","und":"A","exp":20250130,"tok":"1"},)"
                           R"({"exch":"NFO","kind":"FUT","und":"B","exp":"20250130","tok":"2"}])";
  EXPECT_EQ(keys_of(kit::master_objects(numbers, list)), (std::vector<std::string>{"NFO|A|FUT|20250130|"}));
  // The same digits in a CSV keep nothing, as there is no JSON object to ask.
  EXPECT_TRUE(kit::master_csv(numbers, HEAD + "NFO,FUT,A,20250130,,A,1,1,\n").empty());
}

}  // namespace table_rules

namespace rules {

// Each row tries one thing: a plain future, an exchange in lower case, an exchange with blanks
// around it, a future's kind beside an option's side, and a side with no kind at all.
const std::string CSV =
    "exch,kind,opt,name,expiry,strike,symbol,token\n"
    "NFO,FUTIDX,,NIFTY,2026-06-25,,NIFTY26JUNFUT,1\n"
    "nfo,FUTIDX,,BANKNIFTY,2026-06-25,,BANKNIFTY26JUNFUT,2\n"
    " BFO ,FUTIDX,,SENSEX,2026-06-25,,SENSEX26JUNFUT,3\n"
    "NFO,FUTSTK,ce,RELIANCE,2026-06-25,1420.50,RELIANCE26JUN1420.5CE,4\n"
    "NFO,,PE,INFY,2026-06-25,1500,INFY26JUN1500PE,5\n";

// Both kinds are futures here, so by the kinds list alone RELIANCE is a future even though its
// option cell says ce.
kit::MasterFields fields() {
  return {.label = "Test", .exchange = "exch", .kind = "kind", .option = "opt", .underlying = "name",
          .expiry = "expiry", .strike = "strike", .symbol = "symbol", .token = "token",
          .kinds = {{"FUTIDX", kit::MasterKind::future}, {"FUTSTK", kit::MasterKind::future}}};
}

// A named instrument whose option type is a call or a put is that option
// whatever its kind; else its kind's words decide.
std::optional<kit::MasterKind> option_first(const kit::MasterCells& c) {
  // This comes first so that INFY, which has a side but no kind, is passed over and not filed as a
  // put.
  if (c.kind.empty()) return std::nullopt;
  // Asked before the kind's letters, or RELIANCE with its kind FUTSTK would come out as a future.
  // The compare ignores case, so ce counts.
  if (iequals(c.option, "CE")) return kit::MasterKind::call;
  if (iequals(c.option, "PE")) return kit::MasterKind::put;
  // A kind shorter than three letters is not an error, since substr from 0 takes what there is; it
  // just fails to match.
  return iequals(c.kind.substr(0, 3), "FUT") ? std::optional(kit::MasterKind::future) : std::nullopt;
}

TEST(KitMasterRules, ExchangeWordsInAnyCaseOrAsWrittenAndKindsByWordOrReader) {
  struct Case {
    bool cased;
    // A plain function pointer, so null can stand for a table without a kind reader, whose kinds
    // list then decides.
    std::optional<kit::MasterKind> (*kind_of)(const kit::MasterCells&);
    std::vector<std::string> want;
  };
  // The first two cases differ only by the row written nfo, which is lost once exchange words must
  // match as written. The blanks around BFO are no bar in either. The third case changes only
  // RELIANCE, from a future to a call at 1420.5.
  const Case cases[] = {
      {false, nullptr,
       {"NFO|NIFTY|FUT|2026-06-25|", "NFO|BANKNIFTY|FUT|2026-06-25|", "BFO|SENSEX|FUT|2026-06-25|",
        "NFO|RELIANCE|FUT|2026-06-25|"}},
      {true, nullptr, {"NFO|NIFTY|FUT|2026-06-25|", "BFO|SENSEX|FUT|2026-06-25|", "NFO|RELIANCE|FUT|2026-06-25|"}},
      {true, option_first,
       {"NFO|NIFTY|FUT|2026-06-25|", "BFO|SENSEX|FUT|2026-06-25|", "NFO|RELIANCE|CE|2026-06-25|1420.5"}},
  };
  for (const Case& c : cases) {
    kit::MasterFields f = fields();
    f.exchange_cased = c.cased;
    f.kind_of = c.kind_of;
    EXPECT_EQ(keys_of(kit::master_csv(f, CSV)), c.want) << c.cased << " " << (c.kind_of != nullptr);
  }
}

TEST(KitMasterRules, AJsonMasterWithoutAnEnvelopeIsTheListOrFails) {
  const kit::MasterFields f = fields();
  const std::string row = R"({"exch":"NFO","kind":"FUTIDX","name":"NIFTY","expiry":"2026-06-25","token":"1"})";
  // The object has no strike or option member, and a future is kept without them.
  EXPECT_EQ(keys_of(kit::master_objects(f, "[" + row + "]")), std::vector<std::string>{"NFO|NIFTY|FUT|2026-06-25|"});
  // Without a key, three things fail alike: an envelope around a good list, a list whose items are
  // not objects, and a text that is not JSON.
  for (const std::string& broken : {R"({"data": [)" + row + "]}", std::string("[1, 2]"), std::string("<html>")})
    EXPECT_THROW(kit::master_objects(f, broken), std::invalid_argument) << broken;
  // Under a key, the envelope is read and a bare list still is too.
  EXPECT_EQ(keys_of(kit::master_objects(f, R"({"data": [)" + row + "]}", "data")),
            std::vector<std::string>{"NFO|NIFTY|FUT|2026-06-25|"});
  EXPECT_EQ(keys_of(kit::master_objects(f, "[" + row + "]", "data")), std::vector<std::string>{"NFO|NIFTY|FUT|2026-06-25|"});
}

}  // namespace rules

namespace options {

// The option column is named side here. No exchanges are listed, so NFO goes into the key as
// written.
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
  // The strikes differ so that each key points back to one row. At 23600 only the symbol gives a
  // side, at 23700 only the cell, and at 23800 the cell's XX stands against the symbol's CE.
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
  // An emptied name means the table has no such column, although the file still lists it.
  no_column.option = {};
  // The added row ends in a small ce and has a blank side cell, so neither way of reading gives it
  // a side and 23900 is not expected.
  EXPECT_EQ(keys_of(kit::master_csv(no_column, text + "NFO,OPT,,NIFTY,2025-01-30,23900,NIFTY25JAN23900ce\n")),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-01-30|23500", "NFO|NIFTY|PE|2025-01-30|23600",
                                      "NFO|NIFTY|CE|2025-01-30|23800"}));
  // A reader's word that is no side passes the row over.
  kit::MasterFields by_symbol = OPTIONS;
  // Takes the last two letters, so the symbol must have at least two; a shorter one would make the
  // start position wrap round and substr throw.
  by_symbol.option_of = [](const kit::MasterCells& c) { return std::string(c.symbol.substr(c.symbol.size() - 2)); };
  // These are the keys that the table without the column gave, but here the column is named and
  // the reader outranks it.
  EXPECT_EQ(keys_of(kit::master_csv(by_symbol, text)),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-01-30|23500", "NFO|NIFTY|PE|2025-01-30|23600",
                                      "NFO|NIFTY|CE|2025-01-30|23800"}));
}

// Every row is a share, so no expiry or strike is named and the key ends in two bare bars.
const kit::MasterFields SHARES = {.label = "Test",
                                  .exchange = "exch",
                                  .kind = "kind",
                                  .series = "series",
                                  .underlying = "name",
                                  .token = "token",
                                  .exchanges = {{"NSE", "NSE"}, {"BSE", "BSE"}},
                                  .kinds = {{"EQ", kit::MasterKind::equity}}};

// Runs both tables over both files. Only one pairing loses INFY: the strict table on the file
// without a series column, where nothing can show that the share is in series EQ.
TEST(KitMasterOptions, NseSharesNeedTheirSeriesWhereTheFileListsIt) {
  const std::string listed = "exch,kind,name,token,series\nNSE,EQ,INFY,1,EQ\nNSE,EQ,TCS,2,BE\nNSE,EQ,WIPRO,3,\n"
                             "BSE,EQ,ITC,4,A\n";
  const std::string unlisted = "exch,kind,name,token\nNSE,EQ,INFY,1\nBSE,EQ,ITC,4\n";
  kit::MasterFields if_listed = SHARES;
  // The column may now be absent from the file, but where it is present a blank or other series
  // still drops an NSE share.
  if_listed.series_optional = true;
  // Cases point at the tables and texts above, which must outlive the loop that reads them.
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
  // The extra cell sits on a row whose exchange the table does not name, so the width check cannot
  // wait until a row is known to be kept.
  const std::string text = "exch,kind,name,token\nBSE,EQ,ITC,4\nMCX,EQ,GOLD,5,extra\n";
  EXPECT_EQ(refusal([&] { kit::master_csv(strict, text); }), "Test symbol list, row 2: the row has 5 cells for 4 columns");
  EXPECT_EQ(kit::master_csv(SHARES, text).size(), 1u);
  // Only extra cells refuse a file. This row lacks its token, which the table does not insist on.
  EXPECT_EQ(kit::master_csv(strict, "exch,kind,name,token\nBSE,EQ,ITC\n").size(), 1u) << "a short row reads";
}

}  // namespace options

}  // namespace test_broker_kit_master_table
}  // namespace executor::brokers
