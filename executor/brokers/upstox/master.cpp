// The day's instrument files as the symbol master, and the instrument keys
// orders and quotes name instruments by. NSE's file lists every instrument of
// the exchange, well over a hundred thousand objects: it is inflated and
// parsed as it is read, one object at a time, and only the derivative rows
// are kept.
#include <cmath>
#include <cstdlib>

#include "executor/brokers/kit/json_rows.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
#include "executor/brokers/upstox/upstox.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace upstox {

namespace {

// The India date of epoch milliseconds; absent past the calendar's range.
std::optional<std::string> ist_date_of_ms(double ms) {
  if (!std::isfinite(ms) || ms <= 0 || ms > 2.5e14) return std::nullopt;
  return DateTime::from_timestamp(ms / 1000.0).date_str();
}

bool is_space(char c) { return SPACES.find(c) != std::string_view::npos; }

// The last three words of a trading symbol, joined by single blanks; "" for
// a symbol of fewer words.
std::string last_three_words(std::string_view s) {
  std::string_view words[3];
  std::size_t found = 0, end = s.size();
  while (found < 3) {
    while (end > 0 && is_space(s[end - 1])) --end;
    if (end == 0) break;
    std::size_t start = end;
    while (start > 0 && !is_space(s[start - 1])) --start;
    words[2 - found++] = s.substr(start, end - start);
    end = start;
  }
  if (found < 3) return "";
  return std::string(words[0]) + " " + std::string(words[1]) + " " + std::string(words[2]);
}

// The date that a symbol's last three words spell ("30 JAN 25").
std::optional<std::string> words_date(std::string_view words) {
  if (words.empty()) return std::nullopt;
  return kit::read_date(words, {"%d %b %y"});
}

// The India date of a number of milliseconds as the file writes it.
std::optional<std::string> ms_date(std::string_view written) {
  if (written.empty()) return std::nullopt;
  const std::string text(written);
  char* end = nullptr;
  const double ms = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return ist_date_of_ms(ms);
}

}  // namespace

std::optional<std::string> _expiry(std::string_view trading_symbol, const std::string* expiry_ms, bool expiry_quoted) {
  if (auto d = words_date(last_three_words(trading_symbol))) return d;
  // Only a JSON number counts: a text there is no instant.
  if (!expiry_ms || expiry_quoted) return std::nullopt;
  return ms_date(*expiry_ms);
}

}  // namespace upstox

using namespace upstox;

std::string Upstox::_instrument_key(const MasterRow& sym) {
  if (sym.broker_token.empty()) throw BrokerError(sym.inst_key + " has no Upstox instrument key");
  return sym.broker_token;
}

MasterRow Upstox::symbol_for(const Instrument& inst, const Master& master) const {
  std::optional<MasterRow> row = master.find(inst.key());
  if (!row) row = from_exch_token(inst);
  if (!row || row->broker_token.empty())
    throw BrokerError(inst.label() + " is not in " + label + "'s symbol list today");
  return std::move(*row);
}

std::vector<std::string> Upstox::master_urls() const { return MASTER_URLS; }

namespace {

std::optional<Decimal> tick_of(std::string_view cell) {
  const std::optional<Decimal> d = dec(cell);
  if (!d || !d->is_finite() || d->is_zero()) return std::nullopt;
  return (*d / Decimal(100)).normalize();
}

constexpr std::string_view EXPIRY = "expiry";

// The symbol's date wins over the expiry field, which counts only as a JSON
// number (an instant in milliseconds). The underlying may be named by the
// asset or the name alone; rows without one are kept as the file has them.
bool more_of_instrument(const kit::MasterCells& c, kit::MasterDraft& d) {
  if (std::optional<std::string> date = words_date(last_three_words(c.symbol)))
    d.expiry = std::move(*date);
  else if (c.object && c.object->quoted(EXPIRY))
    return false;
  if (d.expiry.empty() || (d.type != "FUT" && d.strike.empty())) return false;
  if (d.underlying.empty()) d.underlying = c.extra[0];
  if (d.underlying.empty()) d.underlying = c.extra[1];
  if (d.row.exch_token == "0") d.row.exch_token.clear();
  return true;
}

const kit::MasterFields MASTER = {
    .label = "Upstox", .exchange = "segment", .kind = "instrument_type", .underlying = "underlying_symbol",
    .expiry = EXPIRY, .strike = "strike_price", .symbol = "trading_symbol", .token = "instrument_key",
    .exch_token = "exchange_token", .lot = "lot_size", .tick = "tick_size", .freeze = "freeze_quantity",
    .extra = {"asset_symbol", "name"}, .exchanges = {{"NSE_FO", "NFO"}, {"BSE_FO", "BFO"}},
    .expiry_of = [](std::string_view cell) { return ms_date(cell).value_or(""); }, .tick_of = tick_of,
    .keeps_all = true, .more = more_of_instrument};

bool gzipped(std::string_view content) {
  return content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1F &&
         static_cast<unsigned char>(content[1]) == 0x8B;
}

}  // namespace

std::vector<MasterRow> Upstox::parse_master(const std::string&, const std::string& content) const {
  kit::Chunks bytes = kit::chunks_of(content);
  if (gzipped(content)) bytes = kit::gunzip_chunks(std::move(bytes));
  return kit::master_objects(MASTER, std::move(bytes));
}

}  // namespace executor::brokers
