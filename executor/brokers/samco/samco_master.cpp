// Samco's scrip master: options and futures of NFO and BFO, one row per
// line as the file is read, and the lookup that takes nothing the day's
// file does not list.
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/samco/samco.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

using namespace samco;

namespace {

const std::string LABEL = "Samco";

// The instrument's code is the symbol code up to its first "_" ("35001_NFO"
// gives 35001).
bool code_before_underscore(const kit::MasterCells& c, kit::MasterDraft& d) {
  const std::string_view code = trim_view(c.token.substr(0, c.token.find('_')));
  d.row.broker_token.assign(code);
  d.row.exch_token.assign(code);
  return true;
}

// Options tell a call from a put only by the trading symbol's last two
// letters (upper case only).
const kit::MasterFields MASTER_FIELDS = {
    .label = "Samco", .exchange = "exchange", .kind = "instrument", .underlying = "name", .expiry = "expiryDate",
    .strike = "strikePrice", .symbol = "tradingSymbol", .token = "symbolCode", .lot = "lotSize", .tick = "tickSize",
    .kinds = kit::bse_derivative_kinds(), .expiry_layout = "%d/%m/%y", .exchange_cased = true,
    .more = code_before_underscore};

}  // namespace

std::vector<std::string> Samco::master_urls() const { return {std::string(MASTER)}; }

std::vector<MasterRow> Samco::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER_FIELDS, content);
}

MasterRow Samco::symbol_for(const Instrument& inst, const Master& master) const {
  return kit::listed_row(inst, master, EXCH.contains(inst.exch()), LABEL);
}

}  // namespace executor::brokers
