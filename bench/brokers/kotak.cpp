// The Kotak Neo driver's two big reads: the nse_fo scrip master (100,000
// rows of some eighty columns, target under 600 ms) and a full order book
// (2,000 rows, target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_kotak {

using executor::Json;
namespace brokers = executor::brokers;

// The columns of Kotak's F&O master, the ones the driver reads among them
// (some with the blanks and semicolons Kotak writes), padded to eighty.
std::string header() {
  std::string out =
      "pSymbol,pGroup,pExchSeg,pInstType,pSymbolName,pTrdSymbol,pOptionType,pScripRefKey,pISIN,pAssetCode,"
      "pSubGroup,pCombinedSymbol,pDesc,pAmcCode,pContractId,dTickSize,lLotSize; ,lExpiryDate,lMultiplier,lPrecision,"
      "dStrikePrice;,pExchange,pInstName,pExpiryDate,pIssueDate,pMaturityDate,pListingDate,pNoDelStartDate,"
      "pNoDelEndDate,pBookClsStartDate,pBookClsEndDate,pRecordDate,pCreditRating,pReAdminDate,pExpulsionDate,"
      "pLocalUpdateTime,pDeliveryUnits,pPriceUnits,pLastTradingDate,pTenderPeriodEndDate,pTenderPeriodStartDate,"
      "pSellVarMargin,pBuyVarMargin,pInstrumentInfo,pRemarksText,pSegment,pNav,pNavDate,pMfAmt,pSipSecurity,"
      "pFaceValue,pTrdUnits,pExerciseStartDate,pExerciseEndDate,pElmMargin,pVarMargin,pTotProdMargin,"
      "pScripBasePrice,lFreezeQty";
  // The names above fill positions 0 to 58, with lFreezeQty last; the 21 added here bring the
  // header to 80.
  for (int i = 59; i < 80; ++i) out += ",pReserved" + std::to_string(i);
  return out + "\n";
}

// Options of three underlyings over four weekly and monthly expiries, a
// future every hundredth row; expiries on NSE's epoch, strikes in paise.
std::string nse_fo(int rows) {
  std::string out = header();
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  // 2025-01-23, -01-30, -02-06, -02-27 at 14:30 India time, on NSE's epoch.
  const char* expiries[] = {"1422111600", "1422716400", "1423321200", "1425135600"};
  // Read with the same index as expiries, so the two arrays must keep one order. Weekly tails put
  // the month as a digit before the day, as in 25206, while the last expiry of a month uses its
  // letters, as in 25FEB.
  const char* tails[] = {"25123", "25JAN", "25206", "25FEB"};
  std::string filler;
  // One comma for each of the 21 reserved columns, with the same bounds as in header(); change
  // both together.
  for (int i = 59; i < 80; ++i) filler += ",";
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    const bool fut = i % 100 == 0;
    // Futures take only the monthly entries, 1 and 3: row 0 gets 25JAN, row 100 gets 25FEB.
    // Options step through all four, moving on every three rows so that the three names share an
    // expiry.
    const int e = fut ? 1 + (i / 100) % 2 * 2 : (i / 3) % 4;
    const std::string type = fut ? "FUT" : i % 2 ? "CE" : "PE";
    // The strike rises by 50 every 24 rows, up to 39950, and starts again after 9,600 rows.
    const std::string strike = std::to_string(20000 + (i / 24) % 400 * 50);
    // Row 25 becomes BANKNIFTY2512320050CE and row 100 BANKNIFTY25FEBFUT. The std::string around
    // tails[e] is needed because two C strings cannot be joined with +.
    const std::string tsym = name + (fut ? std::string(tails[e]) + "FUT" : std::string(tails[e]) + strike + type);
    out += std::to_string(35000 + i) + ",XX,nse_fo," + (fut ? "FUTIDX," : "OPTIDX,") + name + "," + tsym + "," +
           (fut ? "XX" : type) + "," + tsym + ",,," + name + "," + tsym + ",," + tsym + ",," + "5,75,";
    // Adding two zeros as text turns rupees into paise: 20050 becomes 2005000.000000. Futures
    // carry -1 with no scaling.
    out += std::string(expiries[e]) + ",1,2," + (fut ? "-1" : strike + "00.000000") + ",NSE,";
    out += fut ? "FUTIDX" : "OPTIDX";
    // The instrument name just written is field 23, so 36 commas put 1800 in field 59, under
    // lFreezeQty. A field added earlier in the row means one comma fewer here.
    out += std::string(36, ',') + "1800" + filler + "\n";
  }
  return out;
}

executor::Response order_book(int rows) {
  Json data = Json::array();
  // Every fourth order, from row 0 on, is open with nothing filled and an average of 0.00; the
  // others are complete with all 75 filled.
  for (int i = 0; i < rows; ++i)
    data.push_back({{"nOrdNo", std::to_string(250123000000000 + i)},
                    {"ordSt", i % 4 ? "complete" : "open"},
                    {"trdSym", "NIFTY2512323500CE"},
                    {"exSeg", "nse_fo"},
                    {"tok", "35001"},
                    {"qty", 75},
                    {"fldQty", i % 4 ? 75 : 0},
                    {"prc", "123.45"},
                    {"avgPrc", i % 4 ? "123.40" : "0.00"},
                    {"trnsTp", i % 2 ? "B" : "S"},
                    {"prcTp", "L"},
                    {"prod", "NRML"},
                    {"vldt", "DAY"},
                    {"ig", "ent" + std::to_string(i)},
                    {"rejRsn", ""},
                    {"ordDtTm", "23-Jan-2025 09:15:00"},
                    {"exOrdId", std::to_string(1100000000000000 + i)}});
  return executor::Response{200, Json{{"stat", "Ok"}, {"stCode", 200}, {"data", std::move(data)}}, "", {}};
}

void BM_KotakParseMasterNseFo(benchmark::State& state) {
  const brokers::BrokerDriver& k = brokers::get("kotak");
  const std::string file = nse_fo(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  // The parse works on text held in memory, and the rows counter keeps the size from the last
  // pass.
  for (auto _ : state) rows = k.parse_master("nse_fo.csv", file).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_KotakParseMasterNseFo)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_KotakParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& k = brokers::get("kotak");
  // The reply is built once and read by each pass, so the cost of making 2,000 rows stays out of
  // the timing.
  const executor::Response resp = order_book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(k.parse_order_book(resp));
}
BENCHMARK(BM_KotakParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_kotak
