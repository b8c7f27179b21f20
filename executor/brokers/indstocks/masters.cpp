// The two INDstocks instrument masters (derivatives, then equities): CSV
// read by column name, one master row per tradable instrument, keyed as the
// executor's instruments are.
#include "executor/brokers/indstocks/indstocks.h"

#include <initializer_list>

#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/core/text.h"

namespace executor::brokers {

namespace indstocks {

std::string _iso_date(std::string_view s) {
  const std::string_view text = trim_view(s);
  if (text.empty()) return "";
  // The ISO layout reads the first ten characters only, so a time of day may follow.
  if (auto d = kit::strptime(text.substr(0, 10), "%Y-%m-%d")) return kit::iso_date(*d);
  return kit::read_date(text, {"%Y-%m-%d %H:%M:%S", "%d-%m-%Y", "%d-%b-%Y", "%d/%m/%Y", "%d%b%Y", "%d-%b-%y"})
      .value_or("");
}

std::optional<Decimal> _tick(std::string_view cell) { return kit::paise_tick(cell); }

}  // namespace indstocks

using namespace indstocks;

std::vector<std::string> IndStocks::master_urls() const { return {MASTER_URLS.begin(), MASTER_URLS.end()}; }

namespace {

enum class Segment { derivative, equity, other };

Segment segment_of(std::string_view word) {
  for (std::string_view w : {"FNO", "D", "DERIVATIVE"})
    if (iequals(word, w)) return Segment::derivative;
  for (std::string_view w : {"E", "EQ", "EQUITY"})
    if (iequals(word, w)) return Segment::equity;
  return Segment::other;
}

// The executor's exchange of a record, or "" for one the executor does not trade.
std::string_view exchange_of(std::string_view exch_word, Segment seg) {
  const bool nse = iequals(exch_word, "NSE");
  if (!nse && !iequals(exch_word, "BSE")) return "";
  switch (seg) {
    case Segment::derivative: return nse ? "NFO" : "BFO";
    case Segment::equity: return nse ? "NSE" : "BSE";
    case Segment::other: break;
  }
  return "";
}

// Shares are traded on the cash exchanges only and filed under their trading
// symbol. A derivative's underlying is its symbol name, else its trading
// symbol up to the first '-'; an option names its type in its own column.
bool more_of_record(const kit::MasterCells& c, kit::MasterDraft& d) {
  if (d.type == "EQ") {
    if (d.exch != "NSE" && d.exch != "BSE") return false;
    d.underlying = c.symbol;
    return true;
  }
  if (d.type != "FUT" && c.option.empty()) return false;
  if (d.underlying.empty()) d.underlying = c.symbol.substr(0, c.symbol.find('-'));
  return true;
}

// Column names are matched in any case; a file without SERIES counts every
// NSE equity as series EQ.
const kit::MasterFields MASTER = {
    .label = "INDstocks", .exchange = "EXCH", .segment = "SEGMENT", .kind = "INSTRUMENT_NAME", .option = "OPTION_TYPE",
    .series = "SERIES", .underlying = "SYMBOL_NAME", .expiry = "EXPIRY_DATE", .strike = "STRIKE_PRICE",
    .symbol = "TRADING_SYMBOL", .token = "SECURITY_ID", .lot = "LOT_UNITS", .tick = "TICK_SIZE", .freeze = "FREEZE_QTY",
    .names = kit::Names::upper,
    .exchange_of = [](const kit::MasterCells& c) { return std::string(exchange_of(c.exchange, segment_of(c.segment))); },
    .kinds = kit::derivative_kinds({{"EQUITY", kit::MasterKind::equity}, {"ES", kit::MasterKind::equity}}),
    .expiry_of = _iso_date, .tick_of = _tick, .lot_of = kit::count_or_zero, .freeze_of = kit::count_or_zero,
    .needs_token = true, .needs_symbol = true, .series_optional = true, .more = more_of_record};

}  // namespace

std::vector<MasterRow> IndStocks::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

}  // namespace executor::brokers
