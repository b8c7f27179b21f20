// A declared master's exchange words as written, a kind read from more than
// one cell, and a JSON master that must be the list itself.
#include <gtest/gtest.h>

#include <stdexcept>

#include "executor/brokers/kit/master_table.h"
#include "executor/core/text.h"

namespace executor::brokers {
namespace test_broker_kit_master_rules {

std::vector<std::string> keys(const std::vector<MasterRow>& rows) {
  std::vector<std::string> out;
  for (const MasterRow& r : rows) out.push_back(r.inst_key);
  return out;
}

const std::string CSV =
    "exch,kind,opt,name,expiry,strike,symbol,token\n"
    "NFO,FUTIDX,,NIFTY,2026-06-25,,NIFTY26JUNFUT,1\n"
    "nfo,FUTIDX,,BANKNIFTY,2026-06-25,,BANKNIFTY26JUNFUT,2\n"
    " BFO ,FUTIDX,,SENSEX,2026-06-25,,SENSEX26JUNFUT,3\n"
    "NFO,FUTSTK,ce,RELIANCE,2026-06-25,1420.50,RELIANCE26JUN1420.5CE,4\n"
    "NFO,,PE,INFY,2026-06-25,1500,INFY26JUN1500PE,5\n";

kit::MasterFields fields() {
  return {.label = "Test", .exchange = "exch", .kind = "kind", .option = "opt", .underlying = "name",
          .expiry = "expiry", .strike = "strike", .symbol = "symbol", .token = "token",
          .kinds = {{"FUTIDX", kit::MasterKind::future}, {"FUTSTK", kit::MasterKind::future}}};
}

// A named instrument whose option type is a call or a put is that option
// whatever its kind; else its kind's words decide.
std::optional<kit::MasterKind> option_first(const kit::MasterCells& c) {
  if (c.kind.empty()) return std::nullopt;
  if (iequals(c.option, "CE")) return kit::MasterKind::call;
  if (iequals(c.option, "PE")) return kit::MasterKind::put;
  return iequals(c.kind.substr(0, 3), "FUT") ? std::optional(kit::MasterKind::future) : std::nullopt;
}

TEST(KitMasterRules, ExchangeWordsInAnyCaseOrAsWrittenAndKindsByWordOrReader) {
  struct Case {
    bool cased;
    std::optional<kit::MasterKind> (*kind_of)(const kit::MasterCells&);
    std::vector<std::string> want;
  };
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
    EXPECT_EQ(keys(kit::master_csv(f, CSV)), c.want) << c.cased << " " << (c.kind_of != nullptr);
  }
}

TEST(KitMasterRules, AJsonMasterWithoutAnEnvelopeIsTheListOrFails) {
  const kit::MasterFields f = fields();
  const std::string row = R"({"exch":"NFO","kind":"FUTIDX","name":"NIFTY","expiry":"2026-06-25","token":"1"})";
  EXPECT_EQ(keys(kit::master_objects(f, "[" + row + "]")), std::vector<std::string>{"NFO|NIFTY|FUT|2026-06-25|"});
  for (const std::string& broken : {R"({"data": [)" + row + "]}", std::string("[1, 2]"), std::string("<html>")})
    EXPECT_THROW(kit::master_objects(f, broken), std::invalid_argument) << broken;
  // Under a key, the envelope is read and a bare list still is too.
  EXPECT_EQ(keys(kit::master_objects(f, R"({"data": [)" + row + "]}", "data")),
            std::vector<std::string>{"NFO|NIFTY|FUT|2026-06-25|"});
  EXPECT_EQ(keys(kit::master_objects(f, "[" + row + "]", "data")), std::vector<std::string>{"NFO|NIFTY|FUT|2026-06-25|"});
}

}  // namespace test_broker_kit_master_rules
}  // namespace executor::brokers
