// Shoonya's symbol masters (zipped CSV, one per exchange) and the trading
// symbol of an instrument: the master's row, else for NSE derivatives the
// broker's naming rule.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "executor/brokers/kit/csv_views.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/memo.h"
#include "executor/brokers/shoonya/shoonya.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace shoonya;

namespace {

constexpr std::array<std::string_view, 12> MONTHS = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

std::string two_digits(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

struct Expiry {
  std::chrono::year_month_day date;
  std::string iso;
};

// "26-JUN-2025" in any case; absent for anything else.
std::optional<Expiry> master_expiry(std::string_view cell) {
  const auto t = kit::strptime(cell, "%d-%b-%Y");
  if (!t) return std::nullopt;
  // strptime's %b takes any month word's three letters only; the cell's
  // month is exactly three.
  const std::size_t first = cell.find('-'), last = cell.rfind('-');
  if (last - first != 4) return std::nullopt;
  return Expiry{std::chrono::year(t->year) / t->month / t->day, kit::iso_date(*t)};
}

bool ends_with_shorter(std::string_view s, std::string_view ending) {
  return s.size() > ending.size() && s.ends_with(ending);
}

std::optional<Decimal> tick_of(std::string_view cell) { return dec(cell); }

}  // namespace

std::string shoonya::_underlying(std::string_view tsym, std::chrono::year_month_day expiry, std::string_view type,
                                 std::string_view strike) {
  const unsigned month = static_cast<unsigned>(expiry.month());
  const std::string yy = two_digits(static_cast<unsigned>(static_cast<int>(expiry.year())));
  const std::string mon(MONTHS[month - 1]);
  if (type == "FUT") {
    const std::string ending = yy + mon + "FUT";
    return ends_with_shorter(tsym, ending) ? std::string(tsym.substr(0, tsym.size() - ending.size())) : "";
  }
  const std::string tail = std::string(strike) + std::string(type);
  for (const std::string& ending :
       {yy + mon + tail, yy + WEEKLY_MONTH[month - 1] + two_digits(static_cast<unsigned>(expiry.day())) + tail})
    if (ends_with_shorter(tsym, ending)) return std::string(tsym.substr(0, tsym.size() - ending.size()));
  return "";
}

std::vector<std::string> Shoonya::master_urls() const { return {MASTER.at("NFO"), MASTER.at("BFO")}; }

std::vector<MasterRow> Shoonya::parse_master(const std::string&, const std::string& content) const {
  std::string text = kit::unzip_first_or_plain(content);
  replace_invalid_utf8(text);
  kit::CsvViews csv{text};
  std::vector<std::string_view> cells;
  if (!csv.next(cells)) return {};
  const kit::HeaderColumns col(cells);
  const std::size_t exch_c = col("Exchange"), class_c = col("Instrument"), opt_c = col("OptionType"),
                    expiry_c = col("Expiry"), tsym_c = col("TradingSymbol"), strike_c = col("StrikePrice"),
                    symbol_c = col("Symbol"), token_c = col("Token"), lot_c = col("LotSize"), tick_c = col("TickSize");
  auto cell = [&](std::size_t i) { return i < cells.size() ? trim_view(cells[i]) : std::string_view(); };
  kit::Memo<std::optional<Expiry>> expiries;
  kit::Memo<std::string> strikes;
  kit::Memo<std::optional<Decimal>> ticks;
  kit::Memo<std::int64_t> lots;
  std::vector<MasterRow> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  std::string key;
  while (csv.next(cells)) {
    const std::string_view exch = cell(exch_c);
    if (exch != "NFO" && exch != "BFO") continue;
    const std::string cls = to_upper(cell(class_c));
    const bool future = cls.starts_with("FUT");
    if (!future && !cls.starts_with("OPT")) continue;
    const std::string type = future ? std::string("FUT") : to_upper(cell(opt_c));
    if (type != "CE" && type != "PE" && type != "FUT") continue;
    const std::optional<Expiry>& expiry = expiries(cell(expiry_c), master_expiry);
    if (!expiry) continue;
    const std::string_view tsym = cell(tsym_c);
    const std::string& strike = future ? std::string() : strikes(cell(strike_c), kit::strike_text);
    if (!future && strike.empty()) continue;
    const std::string underlying =
        exch == "NFO" ? std::string(cell(symbol_c)) : _underlying(tsym, expiry->date, type, strike);
    if (underlying.empty()) continue;
    kit::master_key(key, exch, underlying, type, expiry->iso, strike);
    const std::string token(cell(token_c));
    out.push_back(MasterRow{key, std::string(tsym), token, token, lots(cell(lot_c), kit::whole_cell),
                            ticks(cell(tick_c), tick_of), 0});
  }
  return out;
}

MasterRow Shoonya::symbol_for(const Instrument& inst, const Master& master) const {
  if (!EXCH.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange(label, inst.exch()));
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  const std::string& type = inst.type();
  const bool derivative = type == "CE" || type == "PE" || type == "FUT";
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
    symbol += type == "FUT" ? std::string("F") : type.substr(0, 1) + inst.strike().value_or("");
    MasterRow row;
    row.inst_key = inst.key();
    row.broker_symbol = std::move(symbol);
    row.exch_token = inst.exch_token().value_or("");
    row.lot_size = inst.lot_size();
    return row;
  }
  throw BrokerError(inst.label() + " is not in Shoonya's symbol list today");
}

}  // namespace executor::brokers
