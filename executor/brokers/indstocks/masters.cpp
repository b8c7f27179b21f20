// The two INDstocks instrument masters (derivatives, then equities): CSV
// read by column name, one master row per tradable instrument, keyed as the
// executor's instruments are.
#include "executor/brokers/indstocks/indstocks.h"

#include "executor/brokers/kit/fields.h"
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
    if (word == w) return Segment::derivative;
  for (std::string_view w : {"E", "EQ", "EQUITY"})
    if (word == w) return Segment::equity;
  return Segment::other;
}

// The executor's exchange of a record, or "" for one the executor does not trade.
std::string_view exchange_of(std::string_view exch_word, Segment seg) {
  const bool nse = exch_word == "NSE";
  if (!nse && exch_word != "BSE") return "";
  switch (seg) {
    case Segment::derivative: return nse ? "NFO" : "BFO";
    case Segment::equity: return nse ? "NSE" : "BSE";
    case Segment::other: break;
  }
  return "";
}

// The columns read, found once per file; absent ones read as empty cells.
struct Columns {
  explicit Columns(const kit::CsvTable& t)
      : exch(at(t, "EXCH")),
        segment(at(t, "SEGMENT")),
        kind(at(t, "INSTRUMENT_NAME")),
        id(at(t, "SECURITY_ID")),
        symbol(at(t, "TRADING_SYMBOL")),
        name(at(t, "SYMBOL_NAME")),
        option(at(t, "OPTION_TYPE")),
        strike(at(t, "STRIKE_PRICE")),
        expiry(at(t, "EXPIRY_DATE")),
        series(t.column("SERIES")),
        lot(at(t, "LOT_UNITS")),
        tick(at(t, "TICK_SIZE")),
        freeze(at(t, "FREEZE_QTY")) {}
  static std::size_t at(const kit::CsvTable& t, std::string_view name) { return t.column(name).value_or(SIZE_MAX); }
  std::size_t exch, segment, kind, id, symbol, name, option, strike, expiry;
  std::optional<std::size_t> series;  // a file without it counts every equity as series EQ
  std::size_t lot, tick, freeze;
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
bool read_record(const kit::CsvTable& t, const Columns& c, Memos& m, std::string& key, MasterRow& out) {
  auto cell = [&](std::size_t i) { return trim_view(t.at(i)); };
  const std::string_view id = cell(c.id), symbol = cell(c.symbol);
  if (id.empty() || symbol.empty()) return false;
  const std::string_view exch = exchange_of(to_upper(cell(c.exch)), segment_of(to_upper(cell(c.segment))));
  if (exch.empty()) return false;
  const std::string kind = to_upper(cell(c.kind));
  std::string_view underlying = cell(c.name);
  if (underlying.empty()) underlying = symbol.substr(0, symbol.find('-'));
  std::string type;
  std::string_view strike;
  if (kind == "OPTIDX" || kind == "OPTSTK") {
    type = to_upper(cell(c.option));
    if (type != "CE" && type != "PE") return false;
    strike = m.strikes(cell(c.strike), kit::strike_text);
    if (strike.empty()) return false;
  } else if (kind == "FUTIDX" || kind == "FUTSTK") {
    type = "FUT";
  } else if (kind == "EQUITY" || kind == "ES") {
    if (exch != "NSE" && exch != "BSE") return false;
    if (exch == "NSE" && c.series && to_upper(cell(*c.series)) != "EQ") return false;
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
  key.assign(exch).append("|").append(underlying).append("|").append(type).append("|");
  key.append(expiry).append("|").append(strike);
  auto whole = [&](std::size_t col) { return m.wholes(cell(col), [](std::string_view s) { return _int(s); }); };
  out = MasterRow{key, std::string(symbol), std::string(id), std::string(id), whole(c.lot), m.ticks(cell(c.tick), _tick),
                  whole(c.freeze)};
  return true;
}

}  // namespace

std::vector<MasterRow> IndStocks::parse_master(const std::string&, const std::string& content) const {
  kit::CsvTable t{kit::CsvReader(std::string_view(content)), kit::HeaderRule::trim_upper};
  const Columns columns(t);
  Memos memos;
  std::vector<MasterRow> out;
  std::string key;
  MasterRow row;
  while (t.next())
    if (read_record(t, columns, memos, key, row)) out.push_back(std::move(row));
  return out;
}

}  // namespace executor::brokers
