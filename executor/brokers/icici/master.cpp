// ICICI Direct's security master: a ZIP archive whose FONSE texts list the
// NFO futures and options, read into master rows, and the lookup of an
// instrument's row, by key or by the alert's exchange token.
#include <algorithm>
#include <array>
#include <iterator>

#include "executor/brokers/icici/icici.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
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

// The stock code is the trading symbol, in capitals. The underlying is the
// exchange's name (an index's as alerts name it), else the asset's, else
// the stock code; the lot is the board lot where LotSize is empty; tokens
// are written as whole numbers ("35001.0").
bool more_of_contract(const kit::MasterCells& c, kit::MasterDraft& d) {
  MasterRow& r = d.row;
  r.broker_symbol = to_upper(r.broker_symbol);
  if (d.underlying.empty()) d.underlying = to_upper(!c.extra[0].empty() ? c.extra[0] : c.symbol);
  d.underlying = underlying_of(d.underlying);
  r.broker_token = token_text(c.token);
  r.exch_token = r.broker_token;
  if (c.lot.empty()) r.lot_size = *kit::count_or_zero(c.extra[1]);
  return true;
}

// The FONSE texts list NFO contracts only, each cell perhaps quoted.
const kit::MasterFields MASTER = {
    .label = LABEL, .kind = "OptionType", .underlying = "ExchangeCode", .expiry = "ExpiryDate", .strike = "StrikePrice",
    .symbol = "ShortName", .token = "Token", .lot = "LotSize", .tick = "TickSize", .freeze = "FreezeQty",
    .extra = {"AssetName", "BoardLotQty"}, .exchange_of = [](const kit::MasterCells&) { return std::string("NFO"); },
    .kinds = {{"CE", kit::MasterKind::call}, {"PE", kit::MasterKind::put}, {"XX", kit::MasterKind::future}},
    .expiry_layout = "%d-%b-%Y", .tick_of = _tick, .lot_of = kit::count_or_zero, .freeze_of = kit::count_or_zero,
    .upper_underlying = true, .needs_token = true, .needs_symbol = true, .quoted_cells = true,
    .more = more_of_contract};

// Reads one FONSE text into `out`. A text whose first line is empty has no
// header to find its columns by.
void read_fonse(std::string_view text, std::vector<MasterRow>& out) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.empty() || text.front() == '\n' || text.front() == '\r') return;
  std::vector<MasterRow> rows = kit::master_csv(MASTER, text);
  if (out.empty()) out = std::move(rows);
  else out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}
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
  if (!content.starts_with("PK\x03\x04") && !content.starts_with("PK\x05\x06")) {
    read_fonse(content, out);
    return out;
  }
  for (const auto& [name, text] : kit::unzip_matching(content, is_member)) read_fonse(text, out);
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
