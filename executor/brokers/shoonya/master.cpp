// Shoonya's symbol masters (zipped CSV, one per exchange) and the trading
// symbol of an instrument: the master's row, else for NSE derivatives the
// broker's naming rule.
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/shoonya/shoonya.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace shoonya;

namespace {

// Indexed by the month number less one, so the order must stay January to December. Both
// _underlying and the naming rule in symbol_for rely on it.
constexpr std::array<std::string_view, 12> MONTHS = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Keeps the last two digits and pads with a zero: 2025 gives "25" and 7 gives "07", which serves
// years and days alike.
std::string two_digits(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

// "26-JUN-2025" in any case as YYYY-MM-DD; "" for anything else.
std::string master_expiry(std::string_view cell) {
  const auto t = kit::strptime(cell, "%d-%b-%Y");
  if (!t) return "";
  // strptime's %b takes any month word's three letters only; the cell's
  // month is exactly three.
  const std::size_t first = cell.find('-'), last = cell.rfind('-');
  // In "26-JUN-2025" the dashes stand at 2 and 6, four apart; "26-JUNE-2025" puts them five apart
  // and is refused.
  if (last - first != 4) return "";
  return kit::iso_date(*t);
}

// The day of a YYYY-MM-DD date as the master's reader writes it.
std::chrono::year_month_day iso_day(std::string_view iso) {
  // Digits are read at fixed places (year at 0, month at 5, day at 8), so the text must be a full
  // ten-character date.
  auto number = [&](std::size_t at, std::size_t digits) {
    int v = 0;
    std::from_chars(iso.data() + at, iso.data() + at + digits, v);
    return v;
  };
  return std::chrono::year(number(0, 4)) / number(5, 2) / number(8, 2);
}

// The symbol must be longer than the ending, so what remains after the cut is never empty.
bool ends_with_shorter(std::string_view s, std::string_view ending) {
  return s.size() > ending.size() && s.ends_with(ending);
}

}  // namespace

std::string shoonya::_underlying(std::string_view tsym, std::chrono::year_month_day expiry, std::string_view type,
                                 std::string_view strike) {
  const unsigned month = static_cast<unsigned>(expiry.month());
  const std::string yy = two_digits(static_cast<unsigned>(static_cast<int>(expiry.year())));
  const std::string mon(MONTHS[month - 1]);
  // Futures are tried with the monthly ending only: "25JUNFUT" for an expiry in June 2025.
  if (type == "FUT") {
    const std::string ending = yy + mon + "FUT";
    return ends_with_shorter(tsym, ending) ? std::string(tsym.substr(0, tsym.size() - ending.size())) : "";
  }
  // The strike is matched as text, so it must be spelled as in the symbol: "81000.0" would not fit
  // a symbol holding "81000".
  const std::string tail = std::string(strike) + std::string(type);
  // For expiry 2025-06-17, strike 81000 and type CE the endings are "25JUN81000CE" and
  // "2561781000CE", so SENSEX2561781000CE gives SENSEX.
  for (const std::string& ending :
       {yy + mon + tail, yy + WEEKLY_MONTH[month - 1] + two_digits(static_cast<unsigned>(expiry.day())) + tail})
    if (ends_with_shorter(tsym, ending)) return std::string(tsym.substr(0, tsym.size() - ending.size()));
  return "";
}

std::vector<std::string> Shoonya::master_urls() const { return {MASTER.at("NFO"), MASTER.at("BFO")}; }

namespace {

// BSE's rows name no underlying: it is what the trading symbol spells
// before its expiry, strike and type.
bool bse_underlying(const kit::MasterCells& c, kit::MasterDraft& d) {
  // Reads the draft's expiry, type and strike, so these must be filled before this runs. A symbol
  // that fits no ending leaves the underlying empty.
  if (d.exch == "BFO") d.underlying = _underlying(c.symbol, iso_day(d.expiry), d.type, d.strike);
  return true;
}

// expiry_of writes dates as YYYY-MM-DD, the form bse_underlying reads back through iso_day; the
// two must change together.
const kit::MasterFields MASTER_FIELDS = {
    .label = "Shoonya", .exchange = "Exchange", .kind = "Instrument", .option = "OptionType", .underlying = "Symbol",
    .expiry = "Expiry", .strike = "StrikePrice", .symbol = "TradingSymbol", .token = "Token", .lot = "LotSize",
    .tick = "TickSize", .kinds = {{"FUT", kit::MasterKind::future}, {"OPT", kit::MasterKind::option}},
    .kind_letters = 3, .expiry_of = master_expiry, .tick_of = [](std::string_view s) { return dec(s); },
    .exchange_cased = true, .more = bse_underlying};

}  // namespace

std::vector<MasterRow> Shoonya::parse_master(const std::string&, const std::string& content) const {
  std::string text = kit::unzip_first_or_plain(content);
  // Invalid bytes are replaced before the CSV is read, so the text of the rows is valid UTF-8.
  replace_invalid_utf8(text);
  return kit::master_csv(MASTER_FIELDS, text);
}

MasterRow Shoonya::symbol_for(const Instrument& inst, const Master& master) const {
  if (!EXCH.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange(label, inst.exch()));
  // The master's own row wins; the naming rule below is only a fallback.
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  const std::string& type = inst.type();
  const bool derivative = type == "CE" || type == "PE" || type == "FUT";
  // Only NFO futures and options with an expiry can be named by rule. A BFO derivative without a
  // row falls through to the error at the end.
  if (inst.exch() == "NFO" && derivative && inst.expiry() && !inst.expiry()->empty()) {
    std::optional<std::chrono::year_month_day> d;
    try {
      d = ist_date(inst.expiry());
    } catch (const std::invalid_argument&) {
      throw BrokerError("Shoonya: the expiry of " + inst.label() + " is not a date (" + *inst.expiry() + ")");
    }
    const unsigned month = static_cast<unsigned>(d->month());
    std::string symbol = to_upper(inst.symbol()) + two_digits(static_cast<unsigned>(d->day())) +
                         std::string(MONTHS[month - 1]) + two_digits(static_cast<unsigned>(static_cast<int>(d->year())));
    // The type shrinks to one letter and the strike follows it: NIFTY expiring 2025-06-26 becomes
    // NIFTY26JUN25F as a future and NIFTY26JUN25C25000 as the 25000 call.
    symbol += type == "FUT" ? std::string("F") : type.substr(0, 1) + inst.strike().value_or("");
    MasterRow row;
    row.inst_key = inst.key();
    row.broker_symbol = std::move(symbol);
    // With no master row to read, the token and lot size come from the instrument itself; a
    // missing token becomes empty text.
    row.exch_token = inst.exch_token().value_or("");
    row.lot_size = inst.lot_size();
    return row;
  }
  throw BrokerError(inst.label() + " is not in Shoonya's symbol list today");
}

}  // namespace executor::brokers
