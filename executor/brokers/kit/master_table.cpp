#include "executor/brokers/kit/master_table.h"

#include <algorithm>

#include "executor/brokers/kit/csv_quoted_views.h"
#include "executor/brokers/kit/json_rows.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/memo.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

std::string option_cell(const MasterCells& c) {
  return iequals(c.option, "CE") ? "CE" : iequals(c.option, "PE") ? "PE" : "";
}

namespace {

// The cells of MasterCells in the order of their names in MasterFields.
constexpr std::size_t SLOTS = 15 + 4;

std::array<std::string_view, SLOTS> names_of(const MasterFields& f) {
  return {f.exchange, f.segment, f.kind,       f.option, f.series,   f.underlying, f.expiry,
          f.strike,   f.symbol,  f.symbol_alt, f.token,  f.exch_token, f.lot,      f.tick,
          f.freeze,   f.extra[0], f.extra[1],  f.extra[2], f.extra[3]};
}

void fill(MasterCells& c, const std::array<std::string_view, SLOTS>& v) {
  c.exchange = v[0], c.segment = v[1], c.kind = v[2], c.option = v[3], c.series = v[4], c.underlying = v[5];
  c.expiry = v[6], c.strike = v[7], c.symbol = v[8], c.symbol_alt = v[9], c.token = v[10], c.exch_token = v[11];
  c.lot = v[12], c.tick = v[13], c.freeze = v[14];
  for (std::size_t i = 0; i < 4; ++i) c.extra[i] = v[15 + i];
}

// Most cells have no blanks around them: those are taken as they are,
// without looking each end up in the set of blanks.
std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back())) ? s : trim_view(s);
}

[[noreturn]] void refuse_file(const MasterFields& f, std::size_t row, const std::string& why) {
  throw BrokerError(std::string(f.label) + " symbol list, row " + std::to_string(row) + ": " + why);
}

// Reads rows of one file, keeping what repeats.
class Reader {
 public:
  explicit Reader(const MasterFields& f) : f_(f) {}

  // Whether the file has the table's required column; the first kept row
  // of one that lacks it refuses the file.
  bool has_required = true;
  // Whether the file (or the object) has the series column.
  bool has_series = true;

  void read(const MasterCells& c, std::vector<MasterRow>& out) {
    const std::string exch = exchange(c);
    if (exch.empty()) return;
    const std::optional<MasterKind> kind = f_.kind_of ? f_.kind_of(c) : kind_word(c.kind);
    if (!kind) return;
    MasterDraft& d = draft_;
    d.exch = exch;
    if (!type(*kind, c, d.type)) return;
    bool shares = *kind == MasterKind::equity, option = d.type == "CE" || d.type == "PE";
    const bool any_series = f_.series_optional && !has_series;
    if (shares && iequals(exch, "NSE") && !f_.series.empty() && !any_series && !iequals(c.series, "EQ")) return;
    if (!has_required) fail(c, "the list has no " + std::string(f_.required) + " column");
    d.underlying.assign(c.underlying);
    if (f_.upper_underlying)
      for (char& ch : d.underlying) ch = to_upper(ch);
    if (shares) d.expiry.clear();
    else if (f_.expiry_of) d.expiry = expiries_(c.expiry, f_.expiry_of);
    else if (!f_.expiry_layout.empty())
      d.expiry = expiries_(c.expiry, [this](std::string_view s) { return in_layout(s); });
    else d.expiry.assign(c.expiry);
    d.strike = option ? strikes_(c.strike, f_.strike_of ? f_.strike_of : strike_text) : std::string();
    MasterRow& r = d.row;
    r.broker_symbol.assign(c.symbol.empty() ? c.symbol_alt : c.symbol);
    r.broker_token.assign(c.token);
    r.exch_token.assign(c.exch_token.empty() && f_.exch_token.empty() ? c.token : c.exch_token);
    r.tick = ticks_(c.tick, f_.tick_of ? f_.tick_of : finite_cell);
    const std::optional<std::int64_t> lot = whole(c.lot, f_.lot_of, lots_),
                                      freeze = whole(c.freeze, f_.freeze_of, freezes_);
    r.lot_size = lot.value_or(0);
    r.freeze_qty = freeze.value_or(0);
    if (f_.more) {
      if (!f_.more(c, d)) return;
      shares = d.type == "EQ", option = d.type == "CE" || d.type == "PE";
    }
    if (!f_.keeps_all && (d.underlying.empty() || (!shares && d.expiry.empty()) || (option && d.strike.empty())))
      return;
    if ((f_.needs_token && r.broker_token.empty()) || (f_.needs_symbol && r.broker_symbol.empty())) return;
    if (!lot) refuse_count(c, d, f_.lot, c.lot, "lot size");
    if (!freeze) refuse_count(c, d, f_.freeze, c.freeze, f_.freeze_name);
    master_key(r.inst_key, d.exch, d.underlying, d.type, d.expiry, d.strike);
    out.push_back(r);
  }

 private:
  [[noreturn]] void fail(const MasterCells& c, const std::string& why) const { refuse_file(f_, c.row, why); }

  [[noreturn]] void refuse_count(const MasterCells& c, const MasterDraft& d, std::string_view column,
                                 std::string_view cell, std::string_view what) const {
    if (f_.refusal) throw BrokerError(f_.refusal(c, d, column, cell));
    fail(c, "the " + std::string(what) + " \"" + cut_utf8(cell, 40) + "\" of " + d.row.broker_symbol + " " +
                std::string(f_.unreadable));
  }

  std::string in_layout(std::string_view cell) const { return read_date(cell, {f_.expiry_layout}).value_or(""); }

  std::string exchange(const MasterCells& c) const {
    if (f_.exchange_of) return f_.exchange_of(c);
    for (const MasterExchange& e : f_.exchanges)
      if (f_.exchange_cased ? c.exchange == e.word : iequals(c.exchange, e.word)) return std::string(e.exch);
    return {};
  }

  std::optional<MasterKind> kind_word(std::string_view cell) const {
    if (f_.kind_letters) cell = cell.substr(0, f_.kind_letters);
    for (const MasterKindWord& k : f_.kinds)
      if (iequals(cell, k.word)) return k.kind;
    return std::nullopt;
  }

  bool type(MasterKind kind, const MasterCells& c, std::string& out) const {
    switch (kind) {
      case MasterKind::future: out = "FUT"; return true;
      case MasterKind::call: out = "CE"; return true;
      case MasterKind::put: out = "PE"; return true;
      case MasterKind::equity: out = "EQ"; return true;
      case MasterKind::option: break;
    }
    if (f_.option_of) {
      out = f_.option_of(c);
      return out == "CE" || out == "PE";
    }
    // A table that names an option column takes the side from it alone.
    if (!f_.option.empty() || c.symbol.size() < 2) {
      out = option_cell(c);
    } else {
      const std::string_view end = c.symbol.substr(c.symbol.size() - 2);
      out = end == "CE" || end == "PE" ? std::string(end) : "";
    }
    return !out.empty();
  }

  // Lots and largest orders keep apart what they read: their readers may
  // differ, and a text read by one is not the other's.
  std::optional<std::int64_t> whole(std::string_view cell, std::optional<std::int64_t> (*strict)(std::string_view),
                                    Memo<std::optional<std::int64_t>>& checked) {
    if (strict) return checked(cell, strict);
    return cell.empty() ? 0 : lenient_(cell, whole_cell);
  }

  const MasterFields& f_;
  MasterDraft draft_;
  Memo<std::string> expiries_, strikes_;
  Memo<std::optional<Decimal>> ticks_;
  Memo<std::optional<std::int64_t>> lots_, freezes_;
  Memo<std::int64_t> lenient_;
};

std::string cased(std::string_view name, Names names) {
  return names == Names::lower ? to_lower(name) : names == Names::upper ? to_upper(name) : std::string(name);
}

// A cell of a quoted master: blanks, then quotes around it, then blanks again, go.
std::string_view bare(std::string_view s) {
  s = trim_view(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return trim_view(s);
}

template <typename Views>
std::vector<MasterRow> csv_rows(const MasterFields& f, std::string_view text, Views csv) {
  std::string_view (*const clean)(std::string_view) = f.quoted_cells ? bare : [](std::string_view s) {
    return trimmed(s);
  };
  std::vector<std::string_view> cells;
  std::vector<MasterRow> out;
  if (!csv.next(cells)) return out;
  for (std::string_view& name : cells) name = clean(name);
  const HeaderColumns columns(cells, f.names);
  const std::array<std::string_view, SLOTS> names = names_of(f);
  std::array<std::size_t, SLOTS> at{};
  for (std::size_t i = 0; i < SLOTS; ++i) at[i] = names[i].empty() ? SIZE_MAX : columns(cased(names[i], f.names));
  Reader reader(f);
  reader.has_required = f.required.empty() || columns(cased(f.required, f.names)) != SIZE_MAX;
  reader.has_series = f.series.empty() || at[4] != SIZE_MAX;
  const std::size_t width = cells.size();
  // Room for a row per line up front: rows are not cheap to move (a Decimal
  // inside), and growing the list would move every row again and again.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  MasterCells row;
  std::array<std::string_view, SLOTS> v;
  while (csv.next(cells)) {
    ++row.row;
    if (f.refuses_wide_rows && cells.size() > width)
      refuse_file(f, row.row, "the row has " + std::to_string(cells.size()) + " cells for " + std::to_string(width) +
                             " columns");
    for (std::size_t i = 0; i < SLOTS; ++i) v[i] = at[i] < cells.size() ? clean(cells[at[i]]) : std::string_view();
    fill(row, v);
    reader.read(row, out);
  }
  return out;
}

}  // namespace

std::vector<MasterKindWord> derivative_kinds(std::initializer_list<MasterKindWord> more) {
  std::vector<MasterKindWord> out = {{"OPTIDX", MasterKind::option},
                                     {"OPTSTK", MasterKind::option},
                                     {"FUTIDX", MasterKind::future},
                                     {"FUTSTK", MasterKind::future}};
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::vector<MasterKindWord> bse_derivative_kinds() {
  return derivative_kinds({{"IO", MasterKind::option},
                           {"SO", MasterKind::option},
                           {"IF", MasterKind::future},
                           {"SF", MasterKind::future}});
}

std::vector<MasterRow> master_csv(const MasterFields& f, std::string_view text, char delim) {
  if (f.quoted_cells) return csv_rows(f, text, QuotedCsvViews(text, delim));
  return csv_rows(f, text, CsvViews(text, delim));
}

namespace {

// Reads each object as its list hands it over.
class ObjectRows {
 public:
  ObjectRows(const MasterFields& f, std::vector<MasterRow>& out) : f_(f), names_(names_of(f)), reader_(f), out_(out) {}
  void operator()(const FlatObject& o) {
    ++row_.row;
    if (row_.row == 1 && !f_.required.empty()) reader_.has_required = o.find(f_.required) != nullptr;
    if (f_.series_optional && !f_.series.empty()) reader_.has_series = o.find(f_.series) != nullptr;
    row_.object = &o;
    for (std::size_t i = 0; i < SLOTS; ++i) v_[i] = names_[i].empty() ? std::string_view() : trimmed(o[names_[i]]);
    fill(row_, v_);
    reader_.read(row_, out_);
  }

 private:
  const MasterFields& f_;
  const std::array<std::string_view, SLOTS> names_;
  Reader reader_;
  std::vector<MasterRow>& out_;
  MasterCells row_;
  std::array<std::string_view, SLOTS> v_;
};

}  // namespace

std::vector<MasterRow> master_objects(const MasterFields& f, std::string_view text, std::string_view key) {
  std::vector<MasterRow> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '{')));
  ObjectRows rows(f, out);
  // A master without its envelope is the list or is broken: a text of another
  // shape must fail the load, not read as a day without instruments.
  const auto row = [&rows](const FlatObject& o) { rows(o); };
  if (key.empty())
    each_object(text, row);
  else
    each_object_in(text, key, row);
  return out;
}

std::vector<MasterRow> master_objects(const MasterFields& f, Chunks source) {
  std::vector<MasterRow> out;
  ObjectRows rows(f, out);
  each_object(std::move(source), [&rows](const FlatObject& o) { rows(o); });
  return out;
}

}  // namespace executor::brokers::kit
