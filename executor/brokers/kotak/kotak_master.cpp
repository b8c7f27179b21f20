// Kotak's daily F&O scrip masters read into master rows. The files give
// strikes in paise or in rupees and expiries on NSE's epoch or Unix's; each
// row's own trading symbol tells which, as only the right reading rebuilds it.
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "executor/brokers/kit/csv_views.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/memo.h"
#include "executor/brokers/kotak/kotak.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace kotak;

namespace {

// The last second whose India date still has a four-digit year.
constexpr std::int64_t LAST_SECOND = 253402300799 - IST.count();

// The India date of an instant, YYYY-MM-DD; "" past the last writable date.
std::string ist_day(std::int64_t seconds) {
  if (seconds > LAST_SECOND) return "";
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}} + IST);
  const std::chrono::year_month_day ymd{day};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

// The two readings of an expiry count: on the Unix epoch and on NSE's.
struct Readings {
  std::string unix_day, nse_day;
};

Readings readings(std::string_view raw) {
  const auto d = dec(trim_view(raw));
  if (!d || !d->is_finite() || *d <= Decimal(0)) return {};
  std::int64_t seconds = 0;
  try {
    seconds = d->to_int64();
  } catch (const DecimalError&) {
    return {};
  }
  return {ist_day(seconds), seconds <= LAST_SECOND - NSE_EPOCH_OFFSET ? ist_day(seconds + NSE_EPOCH_OFFSET) : ""};
}

// The reading whose date rebuilds `tsym` (upper case), NSE's first on NFO;
// without a match the first reading there is.
std::string pick_expiry(std::string_view exch, std::string_view name, std::string_view t, std::string_view strike,
                        std::string_view tsym, const Readings& r) {
  const std::string* order[2] = {&r.unix_day, &r.nse_day};
  if (exch == "NFO") std::swap(order[0], order[1]);
  std::optional<std::string> strike_text;
  if (!strike.empty()) strike_text = std::string(strike);
  for (const std::string* day : order) {
    if (day->empty()) continue;
    const Instrument inst(std::string(exch), std::string(name), std::string(t), *day, strike_text);
    if (trading_symbol(inst) == tsym) return *day;
  }
  return !order[0]->empty() ? *order[0] : *order[1];
}

// An option's strike in rupees and in paise: the value / 100 and the value
// itself; absent when it is not above zero.
using StrikeForms = std::optional<std::pair<std::string, std::string>>;
StrikeForms strike_forms(std::string_view raw) {
  const auto d = dec(trim_view(raw));
  if (!d || !d->is_finite() || *d <= Decimal(0)) return std::nullopt;
  return std::pair{dec_str(*d / Decimal(100)), dec_str(*d)};
}

std::string_view clean_name(std::string_view name) { return trim_view(trim_end_view(trim_view(name), ";")); }

enum Col { SEG_, INST_TYPE, OPT_TYPE, TOKEN, TSYM, NAME, STRIKE, EXPIRY, LOT, TICK, FREEZE, COLS };
constexpr std::string_view COLUMN_NAMES[COLS] = {"pExchSeg",     "pInstType",    "pOptionType", "pSymbol",
                                                 "pTrdSymbol",   "pSymbolName",  "dStrikePrice", "lExpiryDate",
                                                 "lLotSize",     "dTickSize",    "lFreezeQty"};

}  // namespace

std::string Kotak::_expiry(std::string_view exch, std::string_view name, std::string_view t, std::string_view strike,
                           std::string_view tsym, std::string_view raw) {
  return pick_expiry(exch, to_upper(name), t, strike, to_upper(tsym), readings(raw));
}

std::vector<MasterRow> Kotak::parse_master(const std::string&, const std::string& content) const {
  kit::CsvViews csv(content);
  std::vector<std::string_view> cells;
  if (!csv.next(cells)) return {};
  std::size_t col[COLS];
  std::fill(std::begin(col), std::end(col), SIZE_MAX);
  for (std::size_t i = 0; i < cells.size(); ++i)
    for (int c = 0; c < COLS; ++c)
      if (clean_name(cells[i]) == COLUMN_NAMES[c]) col[c] = i;

  kit::Memo<StrikeForms> strikes;
  kit::Memo<Readings> expiries;
  kit::Memo<std::int64_t> whole;
  kit::Memo<std::optional<Decimal>> ticks;
  std::vector<MasterRow> out;
  std::string key;
  while (csv.next(cells)) {
    auto cell = [&](Col c) { return col[c] < cells.size() ? trim_view(cells[col[c]]) : std::string_view(); };
    const auto exch_of = EXCH_OF.find(to_lower(cell(SEG_)));
    if (exch_of == EXCH_OF.end() || (exch_of->second != "NFO" && exch_of->second != "BFO")) continue;
    const std::string& exch = exch_of->second;
    const std::string inst_type = to_upper(cell(INST_TYPE));
    std::string type;
    if (inst_type.starts_with("OPT")) {
      type = to_upper(cell(OPT_TYPE));
    } else if (inst_type.starts_with("FUT")) {
      type = "FUT";
    } else {
      continue;
    }
    const std::string_view token = cell(TOKEN), tsym = cell(TSYM);
    const std::string name = to_upper(cell(NAME));
    if ((type != "CE" && type != "PE" && type != "FUT") || token.empty() || tsym.empty() || name.empty()) continue;
    const std::string upper_tsym = to_upper(tsym);
    std::string_view strike;
    if (type != "FUT") {
      const StrikeForms& forms = strikes(cell(STRIKE), strike_forms);
      if (!forms) continue;
      strike = forms->first;
      if (!upper_tsym.ends_with(forms->first + type) && upper_tsym.ends_with(forms->second + type))
        strike = forms->second;
    }
    const std::string expiry = pick_expiry(exch, name, type, strike, upper_tsym, expiries(cell(EXPIRY), readings));
    if (expiry.empty()) continue;
    kit::master_key(key, exch, name, type, expiry, strike);
    out.push_back(MasterRow{key, std::string(tsym), std::string(token), std::string(token),
                            whole(cell(LOT), kit::whole_cell), ticks(cell(TICK), kit::paise_tick),
                            whole(cell(FREEZE), kit::whole_cell)});
  }
  return out;
}

}  // namespace executor::brokers
