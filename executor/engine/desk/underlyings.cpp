// The underlyings with derivatives on NSE: the indices and the stocks of the
// F&O segment. A paper account fills whatever it is handed, so a contract
// on anything else (a typing slip, a test symbol) is refused before it
// becomes a position nobody can price or close. A broker's symbol list,
// when one is loaded, answers for names added to the segment since.
#include <algorithm>
#include <array>
#include <string_view>

#include "executor/accounts/masters.h"
#include "executor/brokers/base.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/desk/desk.h"

namespace executor {

namespace {

// Sorted, for the binary search.
constexpr auto UNDERLYINGS = std::to_array<std::string_view>({
    "AARTIIND",   "ABB",        "ABCAPITAL",  "ABFRL",      "ACC",        "ADANIENSOL", "ADANIENT",   "ADANIGREEN",
    "ADANIPORTS", "ALKEM",      "AMBUJACEM",  "ANGELONE",   "APLAPOLLO",  "APOLLOHOSP", "APOLLOTYRE", "ASHOKLEY",
    "ASIANPAINT", "ASTRAL",     "ATGL",       "AUBANK",     "AUROPHARMA", "AXISBANK",   "BAJAJ-AUTO", "BAJAJFINSV",
    "BAJFINANCE", "BALKRISIND", "BANDHANBNK", "BANKBARODA", "BANKEX",     "BANKINDIA",  "BANKNIFTY",  "BATAINDIA",
    "BDL",        "BEL",        "BERGEPAINT", "BHARATFORG", "BHARTIARTL", "BHEL",       "BIOCON",     "BOSCHLTD",
    "BPCL",       "BRITANNIA",  "BSE",        "BSOFT",      "CAMS",       "CANBK",      "CANFINHOME", "CDSL",
    "CESC",       "CGPOWER",    "CHAMBLFERT", "CHOLAFIN",   "CIPLA",      "COALINDIA",  "COFORGE",    "COLPAL",
    "CONCOR",     "COROMANDEL", "CROMPTON",   "CUB",        "CUMMINSIND", "CYIENT",     "DABUR",      "DALBHARAT",
    "DEEPAKNTR",  "DELHIVERY",  "DIVISLAB",   "DIXON",      "DLF",        "DMART",      "DRREDDY",    "EICHERMOT",
    "ESCORTS",    "ETERNAL",    "EXIDEIND",   "FEDERALBNK", "FINNIFTY",   "GAIL",       "GLENMARK",   "GMRAIRPORT",
    "GNFC",       "GODREJCP",   "GODREJPROP", "GRANULES",   "GRASIM",     "GUJGASLTD",  "HAL",        "HAVELLS",
    "HCLTECH",    "HDFCAMC",    "HDFCBANK",   "HDFCLIFE",   "HEROMOTOCO", "HFCL",       "HINDALCO",   "HINDCOPPER",
    "HINDPETRO",  "HINDUNILVR", "HINDZINC",   "HUDCO",      "ICICIBANK",  "ICICIGI",    "ICICIPRULI", "IDEA",
    "IDFCFIRSTB", "IEX",        "IGL",        "IIFL",       "INDHOTEL",   "INDIANB",    "INDIGO",     "INDUSINDBK",
    "INDUSTOWER", "INFY",       "INOXWIND",   "IOC",        "IPCALAB",    "IRB",        "IRCTC",      "IREDA",
    "IRFC",       "ITC",        "JINDALSTEL", "JIOFIN",     "JKCEMENT",   "JSWENERGY",  "JSWSTEEL",   "JUBLFOOD",
    "KALYANKJIL", "KEI",        "KOTAKBANK",  "KPITTECH",   "LAURUSLABS", "LICHSGFIN",  "LICI",       "LODHA",
    "LT",         "LTF",        "LTIM",       "LTTS",       "LUPIN",      "M&M",        "M&MFIN",     "MANAPPURAM",
    "MANKIND",    "MARICO",     "MARUTI",     "MAXHEALTH",  "MAZDOCK",    "MCX",        "METROPOLIS", "MFSL",
    "MGL",        "MIDCPNIFTY", "MOTHERSON",  "MPHASIS",    "MRF",        "MUTHOOTFIN", "NATIONALUM", "NAUKRI",
    "NAVINFLUOR", "NBCC",       "NCC",        "NESTLEIND",  "NHPC",       "NIFTY",      "NIFTYNXT50", "NMDC",
    "NTPC",       "NYKAA",      "OBEROIRLTY", "OFSS",       "OIL",        "ONGC",       "PAGEIND",    "PATANJALI",
    "PAYTM",      "PEL",        "PERSISTENT", "PETRONET",   "PFC",        "PHOENIXLTD", "PIDILITIND", "PIIND",
    "PNB",        "PNBHOUSING", "POLICYBZR",  "POLYCAB",    "POONAWALLA", "POWERGRID",  "PRESTIGE",   "PVRINOX",
    "RAMCOCEM",   "RBLBANK",    "RECLTD",     "RELIANCE",   "SAIL",       "SBICARD",    "SBILIFE",    "SBIN",
    "SENSEX",     "SENSEX50",   "SHREECEM",   "SHRIRAMFIN", "SIEMENS",    "SJVN",       "SOLARINDS",  "SONACOMS",
    "SRF",        "SUNPHARMA",  "SUPREMEIND", "SYNGENE",    "TATACHEM",   "TATACOMM",   "TATACONSUM", "TATAELXSI",
    "TATAMOTORS", "TATAPOWER",  "TATASTEEL",  "TATATECH",   "TCS",        "TECHM",      "TIINDIA",    "TITAGARH",
    "TITAN",      "TORNTPHARM", "TORNTPOWER", "TRENT",      "TVSMOTOR",   "UBL",        "ULTRACEMCO", "UNIONBANK",
    "UNITDSPR",   "UPL",        "VBL",        "VEDL",       "VOLTAS",     "WIPRO",      "YESBANK",    "ZYDUSLIFE",
});

static_assert(std::is_sorted(UNDERLYINGS.begin(), UNDERLYINGS.end()));

}  // namespace

bool known_underlying(std::string_view symbol) {
  return std::binary_search(UNDERLYINGS.begin(), UNDERLYINGS.end(), symbol);
}

// The refusals are clauses, as the broker's order messages are: the notices
// put them inside sentences of their own.
// A paper fill of a contract that cannot exist would be a plainly wrong
// result: an underlying that is no known index or F&O stock, and that no
// loaded broker symbol list holds, is refused, as is a price below 0 (0
// stands for no price given).
void refuse_impossible(const DeskAccounts& accounts, const Instrument& inst, const Json& alert_ref) {
  if (const Json* p = reader::member(alert_ref, "price"); p && !p->is_null()) {
    const std::optional<Decimal> price = dec(*p);
    if (price && price->is_finite() && *price < Decimal(0))
      throw brokers::BrokerError("The price " + dec_str(*price) + " is below 0: " + inst.label() +
                                 " cannot trade there");
  }
  if (known_underlying(to_upper(inst.symbol()))) return;
  for (const auto& [name, d] : brokers::DRIVERS)
    if (!d->paper && accounts.masters.loaded_row(name, inst.key())) return;
  throw brokers::BrokerError(inst.symbol() + " is not an index or stock with derivatives on NSE, so " + inst.label() +
                             " cannot be traded, not even on paper");
}

}  // namespace executor
