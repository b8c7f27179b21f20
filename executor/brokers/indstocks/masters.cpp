// The two INDstocks instrument masters (derivatives, then equities): CSV
// read by column name, one master row per tradable instrument, keyed as the
// executor's instruments are.
#include "executor/brokers/indstocks/indstocks.h"

#include <algorithm>
#include <initializer_list>

#include "executor/brokers/kit/csv_views.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/memo.h"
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

bool any_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (iequals(word, w)) return true;
  return false;
}

// The columns read, found once per file by their upper-cased names; absent
// ones read as empty cells.
struct Columns {
  explicit Columns(const std::vector<std::string_view>& header) {
    const kit::HeaderColumns at(header, kit::Names::upper);
    exch = at("EXCH"), segment = at("SEGMENT"), kind = at("INSTRUMENT_NAME"), id = at("SECURITY_ID");
    symbol = at("TRADING_SYMBOL"), name = at("SYMBOL_NAME"), option = at("OPTION_TYPE"), strike = at("STRIKE_PRICE");
    expiry = at("EXPIRY_DATE"), lot = at("LOT_UNITS"), tick = at("TICK_SIZE"), freeze = at("FREEZE_QTY");
    if (const std::size_t c = at("SERIES"); c != SIZE_MAX) series = c;
  }
  std::size_t exch, segment, kind, id, symbol, name, option, strike, expiry, lot, tick, freeze;
  std::optional<std::size_t> series;  // a file without it counts every equity as series EQ
};

// Values read once per distinct cell text: masters repeat a few thousand
// strikes, expiries, lots and ticks over a hundred thousand rows.
struct Memos {
  kit::Memo<std::string> strikes, expiries;
  kit::Memo<std::int64_t> wholes;
  kit::Memo<std::optional<Decimal>> ticks;
};

// The master row of one record, or false when the record is not one the
// executor trades (or is not complete enough to trade).
bool read_record(const std::vector<std::string_view>& cells, const Columns& c, Memos& m, std::string& key,
                 MasterRow& out) {
  auto cell = [&](std::size_t i) { return i < cells.size() ? trim_view(cells[i]) : std::string_view(); };
  const std::string_view id = cell(c.id), symbol = cell(c.symbol);
  if (id.empty() || symbol.empty()) return false;
  const std::string_view exch = exchange_of(cell(c.exch), segment_of(cell(c.segment)));
  if (exch.empty()) return false;
  const std::string_view kind = cell(c.kind);
  std::string_view underlying = cell(c.name);
  if (underlying.empty()) underlying = symbol.substr(0, symbol.find('-'));
  std::string_view type, strike;
  if (any_of(kind, {"OPTIDX", "OPTSTK"})) {
    const std::string_view option = cell(c.option);
    type = iequals(option, "CE") ? "CE" : iequals(option, "PE") ? "PE" : "";
    if (type.empty()) return false;
    strike = m.strikes(cell(c.strike), kit::strike_text);
    if (strike.empty()) return false;
  } else if (any_of(kind, {"FUTIDX", "FUTSTK"})) {
    type = "FUT";
  } else if (any_of(kind, {"EQUITY", "ES"})) {
    if (exch != "NSE" && exch != "BSE") return false;
    if (exch == "NSE" && c.series && !iequals(cell(*c.series), "EQ")) return false;
    type = "EQ";
    underlying = symbol;
  } else {
    return false;
  }
  std::string_view expiry;
  if (type != "EQ") {
    expiry = m.expiries(cell(c.expiry), [](std::string_view s) { return _iso_date(s); });
    if (expiry.empty()) return false;
  }
  kit::master_key(key, exch, underlying, type, expiry, strike);
  auto whole = [&](std::size_t col) { return m.wholes(cell(col), [](std::string_view s) { return kit::count_of(s).value_or(0); }); };
  out.inst_key = key;
  out.broker_symbol = symbol;
  out.broker_token = id;
  out.exch_token = id;
  out.lot_size = whole(c.lot);
  out.tick = m.ticks(cell(c.tick), _tick);
  out.freeze_qty = whole(c.freeze);
  return true;
}

}  // namespace

std::vector<MasterRow> IndStocks::parse_master(const std::string&, const std::string& content) const {
  // Plain lines are read as views into the body, without a copy per cell.
  kit::CsvViews csv(content);
  std::vector<std::string_view> cells;
  if (!csv.next(cells)) return {};
  const Columns columns(cells);
  Memos memos;
  std::vector<MasterRow> out;
  // Room for every line at once, where growing by doubling would move every row again and again.
  out.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')));
  std::string key;
  while (csv.next(cells)) {
    MasterRow& row = out.emplace_back();
    if (!read_record(cells, columns, memos, key, row)) out.pop_back();
  }
  return out;
}

}  // namespace executor::brokers
