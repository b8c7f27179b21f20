// Sahi's instrument file: options and futures of NFO and BFO, one row per
// line as the file is read, and the lookup that takes nothing the day's
// file does not list.
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/sahi/sahi.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace sahi;

namespace {

const std::string LABEL = "Sahi";

// The segment is the exchange; an option's call or put is its option type.
// The row's own id is the broker's token, the exchange's is beside it.
const kit::MasterFields MASTER_FIELDS = {
    .label = "Sahi", .exchange = "segment", .kind = "instrument_type", .option = "option_type",
    .underlying = "underlying_symbol", .expiry = "expiry_date", .strike = "strike_price", .symbol = "symbol",
    .token = "id", .exch_token = "token", .lot = "lot_size", .tick = "tick_size", .freeze = "freeze_quantity",
    .kinds = kit::derivative_kinds(), .expiry_layout = "%d-%m-%Y", .exchange_cased = true};

}  // namespace

std::vector<std::string> Sahi::master_urls() const { return {std::string(MASTER)}; }

std::vector<MasterRow> Sahi::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER_FIELDS, content);
}

MasterRow Sahi::symbol_for(const Instrument& inst, const Master& master) const {
  return kit::listed_row(inst, master, SEG.contains(inst.exch()), LABEL);
}

}  // namespace executor::brokers
