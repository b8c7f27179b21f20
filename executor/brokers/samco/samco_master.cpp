// Samco's scrip master: options and futures of NFO and BFO, one row per
// line as the file is read, and the lookup that takes nothing the day's
// file does not list.
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/memo.h"
#include "executor/brokers/samco/samco.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace samco;

namespace {

const std::string LABEL = "Samco";

std::string expiry_of(std::string_view cell) { return kit::read_date(cell, {"%d/%m/%y"}).value_or(""); }

// The key's type: futures by their kind, options by the trading symbol's
// last two letters (upper case only); "" drops the line.
std::string_view type_of(std::string_view kind, std::string_view symbol) {
  if (kind.starts_with("FUT") || kind == "IF" || kind == "SF") return "FUT";
  if (symbol.ends_with("CE")) return "CE";
  if (symbol.ends_with("PE")) return "PE";
  return "";
}

// The instrument's code up to its first "_" ("35001_NFO" gives 35001).
std::string_view code_of(std::string_view cell) { return trim_view(cell.substr(0, cell.find('_'))); }

}  // namespace

std::vector<std::string> Samco::master_urls() const { return {std::string(MASTER)}; }

std::vector<MasterRow> Samco::parse_master(const std::string&, const std::string& content) const {
  kit::CsvTable csv(kit::CsvReader(std::string_view(content)), kit::HeaderRule::keep);
  const std::size_t exch_c = kit::column_or_none(csv, "exchange"), kind_c = kit::column_or_none(csv, "instrument"),
                    symbol_c = kit::column_or_none(csv, "tradingSymbol"),
                    expiry_c = kit::column_or_none(csv, "expiryDate"),
                    strike_c = kit::column_or_none(csv, "strikePrice"), name_c = kit::column_or_none(csv, "name"),
                    code_c = kit::column_or_none(csv, "symbolCode"), lot_c = kit::column_or_none(csv, "lotSize"),
                    tick_c = kit::column_or_none(csv, "tickSize");
  auto cell = [&](std::size_t i) { return trim_view(csv.at(i)); };
  // Kinds, strikes, expiries, lots and ticks repeat over the file: each text
  // is read once.
  kit::Memo<std::string> kinds, strikes, dates;
  kit::Memo<std::optional<Decimal>> ticks;
  kit::Memo<std::int64_t> wholes;
  std::vector<MasterRow> out;
  std::string key;
  while (csv.next()) {
    const std::string_view exch = cell(exch_c);
    if (exch != "NFO" && exch != "BFO") continue;
    const std::string& kind = kinds(cell(kind_c), [](std::string_view k) { return to_upper(k); });
    if (!F_O_TYPES.contains(kind)) continue;
    const std::string_view symbol = cell(symbol_c), type = type_of(kind, symbol);
    if (type.empty()) continue;
    const std::string& expiry = dates(cell(expiry_c), expiry_of);
    if (expiry.empty()) continue;
    const std::string strike = type == "FUT" ? std::string() : strikes(cell(strike_c), kit::strike_text);
    const std::string_view underlying = cell(name_c);
    if (underlying.empty() || (type != "FUT" && strike.empty())) continue;
    kit::master_key(key, exch, underlying, type, expiry, strike);
    const std::string code(code_of(csv.at(code_c)));
    out.push_back(MasterRow{key, std::string(symbol), code, code, wholes(cell(lot_c), kit::whole_cell),
                            ticks(cell(tick_c), kit::finite_cell), 0});
  }
  return out;
}

MasterRow Samco::symbol_for(const Instrument& inst, const Master& master) const {
  return kit::listed_row(inst, master, EXCH.contains(inst.exch()), LABEL);
}

}  // namespace executor::brokers
