// ICICI Direct's security master: a ZIP archive whose FONSE texts list the
// NFO futures and options, read into master rows, and the lookup of an
// instrument's row, by key or by the alert's exchange token.
#include <algorithm>
#include <array>

#include "executor/brokers/icici/icici.h"
#include "executor/brokers/kit/csv_quoted_views.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/memo.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace icici;

namespace {
const std::string LABEL = "ICICI Direct";

// The exchange's names of the indices with F&O contracts, as the master's
// "ExchangeCode" writes them, and the underlying an alert names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> INDEX_UNDERLYINGS = {{
    {"NIFTY 50", "NIFTY"},
    {"NIFTY BANK", "BANKNIFTY"},
    {"NIFTY FIN SERVICE", "FINNIFTY"},
    {"NIFTY MID SELECT", "MIDCPNIFTY"},
    {"NIFTY NEXT 50", "NIFTYNXT50"},
}};

// A cell as the master writes it: blanks, then any quotes around it, then
// blanks again, go.
std::string_view bare(std::string_view s) {
  s = trim_view(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return trim_view(s);
}

// "35001.0" and "007" are the numbers 35001 and 7; other tokens stay as they are.
std::string token_text(std::string_view t) {
  const std::size_t dot = t.find('.');
  std::string digits(t.substr(0, dot));
  if (dot != std::string_view::npos) digits += t.substr(dot + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::string(t);
  std::string_view whole = t.substr(0, dot);
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  return whole.empty() ? "0" : std::string(whole);
}

bool is_member(const std::string& name) {
  return to_upper(name).find("FONSE") != std::string::npos && to_lower(name).ends_with(".txt");
}

// The columns the driver reads, found by their bare names; the later of two
// equal names wins.
struct Columns {
  static constexpr std::size_t NONE = SIZE_MAX;
  std::size_t token = NONE, short_name = NONE, option = NONE, expiry = NONE, strike = NONE, exch_code = NONE,
              asset = NONE, lot = NONE, board_lot = NONE, tick = NONE, freeze = NONE;
  explicit Columns(const std::vector<std::string_view>& header) {
    const std::array<std::pair<std::string_view, std::size_t*>, 11> names = {{{"Token", &token},
                                                                            {"ShortName", &short_name},
                                                                            {"OptionType", &option},
                                                                            {"ExpiryDate", &expiry},
                                                                            {"StrikePrice", &strike},
                                                                            {"ExchangeCode", &exch_code},
                                                                            {"AssetName", &asset},
                                                                            {"LotSize", &lot},
                                                                            {"BoardLotQty", &board_lot},
                                                                            {"TickSize", &tick},
                                                                            {"FreezeQty", &freeze}}};
    for (std::size_t i = 0; i < header.size(); ++i)
      for (const auto& [name, at] : names)
        if (bare(header[i]) == name) *at = i;
  }
};

// Reads one FONSE text. Values repeat over thousands of rows, so each
// distinct text is read once.
class FoReader {
 public:
  explicit FoReader(std::vector<MasterRow>& out) : out_(out) {}

  void read(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.empty() || text.front() == '\n' || text.front() == '\r') return;
    // A row per line: room made once, as a growing list would move every
    // row it holds at each step.
    out_.reserve(out_.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    kit::QuotedCsvViews rows(text);
    std::vector<std::string_view> cells;
    if (!rows.next(cells)) return;
    const Columns c(cells);
    while (rows.next(cells)) row(c, cells);
  }

 private:
  void row(const Columns& c, const std::vector<std::string_view>& cells) {
    auto at = [&](std::size_t i) { return i < cells.size() ? bare(cells[i]) : std::string_view(); };
    const std::string_view token = at(c.token), short_name = at(c.short_name);
    if (token.empty() || short_name.empty()) return;
    const std::string_view option = at(c.option);
    std::string_view type;
    if (iequals(option, "CE")) type = "CE";
    else if (iequals(option, "PE")) type = "PE";
    else if (iequals(option, "XX")) type = "FUT";
    else return;
    const auto& expiry = expiries_(at(c.expiry), [](std::string_view s) { return kit::read_date(s, {"%d-%b-%Y"}); });
    if (!expiry) return;
    std::string_view strike;
    if (type != "FUT") {
      strike = strikes_(at(c.strike), [](std::string_view s) { return kit::strike_text(s); });
      if (strike.empty()) return;
    }
    std::string_view symbol = at(c.exch_code);
    if (symbol.empty()) symbol = at(c.asset);
    if (symbol.empty()) symbol = short_name;
    std::string_view lot = at(c.lot);
    if (lot.empty()) lot = at(c.board_lot);

    MasterRow r;
    r.inst_key.reserve(48);
    kit::master_key(r.inst_key, "NFO", symbols_(symbol, [](std::string_view s) { return underlying_of(to_upper(s)); }),
                    type, *expiry, strike);
    r.broker_symbol = to_upper(short_name);
    r.broker_token = token_text(token);
    r.exch_token = r.broker_token;
    r.lot_size = ints_(lot, [](std::string_view s) { return kit::count_of(s).value_or(0); });
    r.tick = ticks_(at(c.tick), [](std::string_view s) { return _tick(s); });
    r.freeze_qty = ints_(at(c.freeze), [](std::string_view s) { return kit::count_of(s).value_or(0); });
    out_.push_back(std::move(r));
  }

  std::vector<MasterRow>& out_;
  kit::Memo<std::optional<std::string>> expiries_;
  kit::Memo<std::string> strikes_;
  kit::Memo<std::string> symbols_;
  kit::Memo<std::int64_t> ints_;
  kit::Memo<std::optional<Decimal>> ticks_;
};
}  // namespace

std::string icici::underlying_of(std::string_view exchange_code) {
  for (const auto& [index, underlying] : INDEX_UNDERLYINGS)
    if (exchange_code == index) return std::string(underlying);
  return std::string(exchange_code);
}

std::optional<Decimal> icici::_tick(std::string_view v) {
  auto d = dec(v);
  if (!d || !d->is_finite() || *d <= Decimal(0)) return std::nullopt;
  if (*d >= Decimal(1)) *d = *d / Decimal(100);
  return d->normalize();
}

std::vector<std::string> Icici::master_urls() const { return {std::string(MASTER_URL)}; }

// A body that is no ZIP archive is the text itself. An archive that fails
// while it is read fails the whole load, so the day's master is never one
// cut short.
std::vector<MasterRow> Icici::parse_master(const std::string&, const std::string& content) const {
  std::vector<MasterRow> out;
  FoReader reader(out);
  if (!content.starts_with("PK\x03\x04") && !content.starts_with("PK\x05\x06")) {
    reader.read(content);
    return out;
  }
  for (const auto& [name, text] : kit::unzip_matching(content, is_member)) reader.read(text);
  return out;
}

namespace {
// The parts of an instrument key.
std::array<std::string_view, 5> key_parts(std::string_view key) {
  std::array<std::string_view, 5> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t bar = key.find('|');
    parts[i] = key.substr(0, bar);
    if (bar == std::string_view::npos) break;
    key.remove_prefix(bar + 1);
  }
  return parts;
}
}  // namespace

MasterRow Icici::symbol_for(const Instrument& inst, const Master& master) const {
  const std::string& type = inst.type();
  if (!EXCH.contains(inst.exch()) || (type != "CE" && type != "PE" && type != "FUT"))
    throw BrokerError(LABEL + ": " + inst.label() + " is not supported here (F&O on NFO only)");
  const std::string key = inst.key();
  if (auto row = master.find(key)) return std::move(*row);
  if (const std::string token = inst.exch_token().value_or(""); !token.empty()) {
    const auto want = key_parts(key);
    for (std::size_t i = 0; i < master.size(); ++i) {
      const Master::Texts t = master.texts(i);
      if (t.exch_token != token) continue;
      const auto got = key_parts(t.inst_key);
      if (got[0] == want[0] && got[2] == want[2] && got[3] == want[3] && got[4] == want[4]) {
        MasterRow row = master.row(i);
        row.inst_key = key;
        return row;
      }
    }
  }
  throw BrokerError(inst.label() + " is not in ICICI Direct's symbol list today (Breeze needs its stock code)");
}

}  // namespace executor::brokers
