// A broker's symbol master declared instead of written: which column (or
// object key) holds each part of an instrument, which words name the
// exchanges and kinds kept, and how expiries, strikes, lots and ticks are
// read. One reader walks every such file the same way, reading each
// repeated text once, and a hook says what a table cannot.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/kit/csv_views.h"
#include "executor/brokers/kit/master.h"

namespace executor::brokers::kit {

class FlatObject;

// What a kind word makes of a row.
enum class MasterKind : std::uint8_t {
  future,
  // A call or a put as the option column says, or without one the symbol's
  // last two letters ("CE", "PE", in capitals).
  option,
  call,
  put,
  // Shares: no expiry nor strike, and on NSE only the "EQ" series.
  equity,
};

struct MasterKindWord {
  std::string_view word;
  MasterKind kind;
};

struct MasterExchange {
  std::string_view word;
  std::string_view exch;
};

// One row's cells under the names its table declares, blanks around them
// cut off; "" where the table names nothing or the file lacks the column.
struct MasterCells {
  std::string_view exchange, segment, kind, option, series, underlying, expiry, strike, symbol, symbol_alt, token,
      exch_token, lot, tick, freeze;
  std::array<std::string_view, 4> extra{};
  std::size_t row = 0;  // of the data rows, 1 for the first
  // The object of a JSON master's row (none for CSV), for a hook that must
  // know how a value was written.
  const FlatObject* object = nullptr;
};

// A row as read before its key is written, for a table's hook to finish.
struct MasterDraft {
  std::string exch, underlying, type, expiry, strike;
  MasterRow row;  // all but the key
};

struct MasterFields {
  // The broker's name: a refusal reads "<label> symbol list, row N: …".
  std::string_view label;
  // Column names, or object keys for a JSON master.
  std::string_view exchange = {}, segment = {}, kind = {}, option = {}, series = {}, underlying = {}, expiry = {},
                   strike = {}, symbol = {}, symbol_alt = {}, token = {}, exch_token = {}, lot = {}, tick = {},
                   freeze = {};
  std::array<std::string_view, 4> extra = {};
  Names names = Names::as_written;
  // The exchange a row is filed under: the first entry whose word its
  // exchange cell is, in any case; `exchange_of`, when set, decides instead
  // ("" passes the row over, as does a word no entry has).
  std::vector<MasterExchange> exchanges = {{"NFO", "NFO"}, {"BFO", "BFO"}};
  std::string (*exchange_of)(const MasterCells&) = nullptr;
  // Kind words in any case, compared whole or, with `kind_letters`, by the
  // cell's first letters; a row of another kind is passed over.
  std::vector<MasterKindWord> kinds = {
      {"FUT", MasterKind::future}, {"CE", MasterKind::call}, {"PE", MasterKind::put}};
  std::size_t kind_letters = 0;
  // The key's parts read from their cells: "" passes the row over. Without
  // an expiry reader the cell is the date as the key writes it.
  std::string (*expiry_of)(std::string_view) = nullptr;
  std::string_view expiry_layout = {};  // without a reader: the one layout (kit::strptime's) it is written in
  std::string (*strike_of)(std::string_view) = nullptr;  // unset: the kit's strike_text
  std::optional<Decimal> (*tick_of)(std::string_view) = nullptr;  // unset: a finite number
  // Without a reader a lot or largest order that is no whole number is 0;
  // with one, its absent refuses the file as "the lot size \"…\" of
  // <symbol> <unreadable>".
  std::optional<std::int64_t> (*lot_of)(std::string_view) = nullptr;
  std::optional<std::int64_t> (*freeze_of)(std::string_view) = nullptr;
  std::string_view freeze_name = "largest order quantity";
  std::string_view unreadable = "is not a number";
  bool upper_underlying = false, needs_token = false, needs_symbol = false;
  // Rows are kept as the file has them, also without an underlying, an
  // expiry or a strike (such a key matches no instrument).
  bool keeps_all = false;
  // A column without which no kept row can be read: the first kept row of a
  // file that lacks it refuses the file ("the list has no <name> column").
  std::string_view required = {};
  // Exchange words compared as written rather than in any case.
  bool exchange_cased = false;
  // The kind of a row where no single column says it, deciding instead of
  // `kinds` (absent passes the row over).
  std::optional<MasterKind> (*kind_of)(const MasterCells&) = nullptr;
  // Cells may come quoted with blanks outside the quotes (ICICI's texts):
  // lines are split as QuotedCsvViews splits them, and quotes left around a
  // cell or a header name inside its blanks are cut off as well.
  bool quoted_cells = false;
  // A file without the series column counts every share as series EQ;
  // else such a file keeps no NSE share.
  bool series_optional = false;
  // The words a file is refused with when `lot_of` or `freeze_of` reads no
  // count, from the row, its draft, the column's name and its cell; unset:
  // "<label> symbol list, row N: the lot size \"…\" of <symbol> <unreadable>".
  std::string (*refusal)(const MasterCells&, const MasterDraft&, std::string_view column,
                         std::string_view cell) = nullptr;
  // An option's side read from its cells, "CE" or "PE" ("" passes the row
  // over), for a file whose option column and symbol do not say it alone.
  std::string (*option_of)(const MasterCells&) = nullptr;
  // A CSV row with more cells than its header refuses the file: its cells
  // would be read under the wrong names.
  bool refuses_wide_rows = false;
  // What a table cannot say, with the row's cells and its draft; false
  // passes the row over. Rows still missing an underlying, an expiry (but
  // shares) or an option's strike are passed over after it, unless the
  // table keeps all; a type the hook changes counts in those tests.
  bool (*more)(const MasterCells&, MasterDraft&) = nullptr;
};

// An option's side as its option cell alone says it, in any case: "CE",
// "PE" or "" (for `option_of`).
std::string option_cell(const MasterCells& c);

// The exchanges' names of index and stock options and futures (OPTIDX,
// OPTSTK, FUTIDX, FUTSTK), with `more` words of the broker's own; and the
// same with BSE's short codes of them (IO, SO, IF, SF), which some masters
// write instead.
std::vector<MasterKindWord> derivative_kinds(std::initializer_list<MasterKindWord> more = {});
std::vector<MasterKindWord> bse_derivative_kinds();

// The rows of a CSV master with a header row.
std::vector<MasterRow> master_csv(const MasterFields& f, std::string_view text, char delim = ',');
// The rows of a JSON master: a list of objects at the top or under `key`.
// Without a key the text must be that list (std::invalid_argument else).
std::vector<MasterRow> master_objects(const MasterFields& f, std::string_view text, std::string_view key = "");
// The same of a top-level list read in chunks as they come (an inflating download).
std::vector<MasterRow> master_objects(const MasterFields& f, Chunks source);

}  // namespace executor::brokers::kit
