// Sahi's instrument file: options and futures of NFO and BFO, one row per
// line as the file is read, and the lookup that takes nothing the day's
// file does not list.
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/memo.h"
#include "executor/brokers/sahi/sahi.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace sahi;

namespace {

const std::string LABEL = "Sahi";

std::string expiry_of(std::string_view cell) { return kit::read_date(cell, {"%d-%m-%Y"}).value_or(""); }

// The key's type of an instrument kind and option word; "" drops the line.
std::string_view type_of(std::string_view kind, std::string_view option) {
  if (kind == "FUTIDX" || kind == "FUTSTK") return "FUT";
  if (kind != "OPTIDX" && kind != "OPTSTK") return "";
  if (iequals(option, "CE")) return "CE";
  if (iequals(option, "PE")) return "PE";
  return "";
}

}  // namespace

std::vector<std::string> Sahi::master_urls() const { return {std::string(MASTER)}; }

std::vector<MasterRow> Sahi::parse_master(const std::string&, const std::string& content) const {
  kit::CsvTable csv(kit::CsvReader(std::string_view(content)), kit::HeaderRule::keep);
  const std::size_t seg_c = kit::column_or_none(csv, "segment"), kind_c = kit::column_or_none(csv, "instrument_type"),
                    opt_c = kit::column_or_none(csv, "option_type"), expiry_c = kit::column_or_none(csv, "expiry_date"),
                    strike_c = kit::column_or_none(csv, "strike_price"),
                    under_c = kit::column_or_none(csv, "underlying_symbol"),
                    symbol_c = kit::column_or_none(csv, "symbol"), id_c = kit::column_or_none(csv, "id"),
                    token_c = kit::column_or_none(csv, "token"), lot_c = kit::column_or_none(csv, "lot_size"),
                    tick_c = kit::column_or_none(csv, "tick_size"),
                    freeze_c = kit::column_or_none(csv, "freeze_quantity");
  auto cell = [&](std::size_t i) { return trim_view(csv.at(i)); };
  // Strikes, expiries, lots and ticks repeat over the file: each text is
  // read once.
  kit::Memo<std::string> strikes, dates, kinds;
  kit::Memo<std::optional<Decimal>> ticks;
  kit::Memo<std::int64_t> wholes;
  std::vector<MasterRow> out;
  std::string key;
  while (csv.next()) {
    const std::string_view seg = cell(seg_c);
    if (seg != "NFO" && seg != "BFO") continue;
    const std::string_view type =
        type_of(kinds(cell(kind_c), [](std::string_view k) { return to_upper(k); }), cell(opt_c));
    if (type.empty()) continue;
    const std::string& expiry = dates(cell(expiry_c), expiry_of);
    if (expiry.empty()) continue;
    const std::string& strike = type == "FUT" ? std::string() : strikes(cell(strike_c), kit::strike_text);
    const std::string_view underlying = cell(under_c);
    if (underlying.empty() || (type != "FUT" && strike.empty())) continue;
    kit::master_key(key, seg, underlying, type, expiry, strike);
    out.push_back(MasterRow{key, std::string(cell(symbol_c)), std::string(cell(id_c)), std::string(cell(token_c)),
                            wholes(cell(lot_c), kit::whole_cell), ticks(cell(tick_c), kit::finite_cell),
                            wholes(cell(freeze_c), kit::whole_cell)});
  }
  return out;
}

MasterRow Sahi::symbol_for(const Instrument& inst, const Master& master) const {
  return kit::listed_row(inst, master, SEG.contains(inst.exch()), LABEL);
}

}  // namespace executor::brokers
