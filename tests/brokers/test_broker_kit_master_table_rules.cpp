// The declared master reader's rules a table may ask for: lots and largest
// orders read by their own readers, refusals in the broker's words, quoted
// cells, files without a series column, and hooks that change a row's type
// or look at how a JSON value was written.
#include <gtest/gtest.h>

#include <functional>

#include "executor/brokers/kit/json_rows.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master_table.h"

namespace executor::brokers {
namespace test_broker_kit_master_table_rules {

const std::string HEAD = "exch,kind,und,exp,strike,sym,tok,lot,freeze\n";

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

std::vector<std::string> keys(const std::vector<MasterRow>& rows) {
  std::vector<std::string> out;
  for (const MasterRow& r : rows) out.push_back(r.inst_key);
  return out;
}

std::string refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const BrokerError& e) {
    return e.what();
  }
  return "";
}

TEST(KitMasterTable, LotsAndLargestOrdersAreReadByTheirOwnReaders) {
  kit::MasterFields f = table();
  f.lot_of = [](std::string_view) -> std::optional<std::int64_t> { return 1; };
  f.freeze_of = [](std::string_view) -> std::optional<std::int64_t> { return 2; };
  // The same text in both columns: what the lot's reader made of it is not
  // the largest order.
  const auto rows = kit::master_csv(f, HEAD + "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,5,5\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|FUT|2025-01-30|", "NIFTYFUT", "7", "7", 1, std::nullopt, 2}));
}

TEST(KitMasterTable, ACountThatIsNoNumberRefusesTheFileInTheBrokersWords) {
  const std::string good = "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,75,1800\n";
  auto broker_words = [](const kit::MasterCells& c, const kit::MasterDraft& d, std::string_view column,
                         std::string_view cell) {
    return std::string(column) + " \"" + std::string(cell) + "\" on row " + std::to_string(c.row) + " of " +
           d.underlying;
  };
  struct Case {
    bool worded;
    std::string row, want;
  };
  const Case cases[] = {
      {false, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,x,1800\n",
       "Test symbol list, row 2: the lot size \"x\" of NIFTYFUT is not a number"},
      {false, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,75,y\n",
       "Test symbol list, row 2: the largest order quantity \"y\" of NIFTYFUT is not a number"},
      {true, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,x,1800\n", "lot \"x\" on row 2 of NIFTY"},
      {true, "NFO,FUT,NIFTY,2025-01-30,,NIFTYFUT,7,75,y\n", "freeze \"y\" on row 2 of NIFTY"},
      // A row passed over is never read for its counts.
      {true, "NFO,FUT,NIFTY,,,NIFTYFUT,7,x,y\n", ""},
  };
  for (const Case& c : cases) {
    kit::MasterFields f = table();
    f.lot_of = f.freeze_of = kit::checked_whole_cell;
    if (c.worded) f.refusal = broker_words;
    EXPECT_EQ(refusal([&] { kit::master_csv(f, HEAD + good + c.row); }), c.want) << c.row;
  }
}

TEST(KitMasterTable, NseSharesAndTheSeriesColumn) {
  struct Case {
    std::string text;
    bool series_optional;
    std::vector<std::string> want;
  };
  const std::string with_series = "exch,kind,und,tok,series\n";
  const Case cases[] = {
      {"exch,kind,und,tok\nNSE,EQ,SBIN,1\n", false, {}},
      {"exch,kind,und,tok\nNSE,EQ,SBIN,1\n", true, {"NSE|SBIN|EQ||"}},
      {with_series + "NSE,EQ,SBIN,1,\nNSE,EQ,TCS,2,eq\nNSE,EQ,ITC,3,BE\n", true, {"NSE|TCS|EQ||"}},
      {with_series + "NSE,EQ,SBIN,1,\nNSE,EQ,TCS,2,eq\nNSE,EQ,ITC,3,BE\n", false, {"NSE|TCS|EQ||"}},
  };
  for (const Case& c : cases) {
    kit::MasterFields f = table();
    f.series_optional = c.series_optional;
    EXPECT_EQ(keys(kit::master_csv(f, c.text)), c.want) << c.text << c.series_optional;
  }
}

TEST(KitMasterTable, QuotedCellsLoseTheirQuotesAndTheBlanksAroundThem) {
  kit::MasterFields f = table();
  f.quoted_cells = true;
  const std::string text = " \"exch\", \"kind\" ,\"und\",\"exp\",\"strike\",\"sym\",\"tok\"\n"
                           " \"NFO\" ,\"OPT\",NIFTY, \"2025-01-30\" ,\"23500.00\",\"NIFTY23500CE\",\"1\"\n"
                           "NFO,OPT,NIFTY,2025-01-30,23500,NIFTY23500PE,2\n"
                           "NFO,OPT,NIFTY,2025-01-30,23500,NIFTY23500XX,3\n";
  EXPECT_EQ(keys(kit::master_csv(f, text)),
            (std::vector<std::string>{"NFO|NIFTY|CE|2025-01-30|23500", "NFO|NIFTY|PE|2025-01-30|23500"}));
}

TEST(KitMasterTable, AHookMayMakeAShareOrAskHowAValueWasWritten) {
  // A future on the cash exchange is a share: without an expiry it is kept.
  kit::MasterFields shares = table();
  shares.more = [](const kit::MasterCells&, kit::MasterDraft& d) {
    if (d.exch == "NSE") {
      d.type = "EQ";
      d.expiry.clear();
    }
    return true;
  };
  EXPECT_EQ(keys(kit::master_csv(shares, HEAD + "NSE,FUT,SBIN,,,SBIN,1,1,\nNFO,FUT,SBIN,,,SBINFUT,2,1,\n")),
            (std::vector<std::string>{"NSE|SBIN|EQ||"}));

  // A JSON row's hook sees its object: an expiry written as a text is refused.
  kit::MasterFields numbers = table();
  numbers.more = [](const kit::MasterCells& c, kit::MasterDraft&) {
    return c.object != nullptr && !c.object->quoted("exp");
  };
  const std::string list = R"([{"exch":"NFO","kind":"FUT","und":"A","exp":20250130,"tok":"1"},)"
                           R"({"exch":"NFO","kind":"FUT","und":"B","exp":"20250130","tok":"2"}])";
  EXPECT_EQ(keys(kit::master_objects(numbers, list)), (std::vector<std::string>{"NFO|A|FUT|20250130|"}));
  EXPECT_TRUE(kit::master_csv(numbers, HEAD + "NFO,FUT,A,20250130,,A,1,1,\n").empty());
}

}  // namespace test_broker_kit_master_table_rules
}  // namespace executor::brokers
