/*
 * Turns stored rows into typed records and enum values, and refuses a value of the wrong kind with
 * a RowError naming table, row and column. Columns reads a row by column name and CellColumns
 * reads one in place by position; both report through bad_column. The from_row functions accept a
 * partial select, leaving defaults for missing columns, whereas from_cells and holding depend on
 * the exact column order of the statement. Status and purpose words are matched to enums by their
 * index in the text tables, so tables and enums must keep the same order.
 */
#include "executor/ledger/rows.h"

#include <fmt/format.h>

#include <type_traits>

#include "executor/core/util.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// Indexed by OrderStatus, so a new status goes in at the same place here and in the enum. The
// first five entries are also the WORKING list.
constexpr std::array<std::string_view, 9> STATUS_TEXT = {"new",      "sent",      "open",     "pending", "unknown",
                                                         "complete", "cancelled", "rejected", "failed"};

[[noreturn]] void bad_column(std::string_view table, std::string_view key, std::string_view col, const Json& v) {
  throw RowError(
      fmt::format("The {} row {} holds {} in its {} column, which the engine cannot read.", table, key, dumps(v), col));
}

// Reads the columns of one stored row, naming the row in every error.
class Columns {
 public:
  // The key is worked out up front so that any later error can name the row: text as it is,
  // another kind through dumps, and "?" when the query did not select the key column.
  Columns(const Row& r, std::string_view table, std::string_view key_col) : r_(r), table_(table) {
    const Json* k = find(key_col);
    key_ = k && k->is_string() ? k->get<std::string>() : (k ? dumps(*k) : "?");
  }

  // A null pointer means the column is missing; a column that holds null still gives a pointer.
  // read relies on the difference.
  const Json* find(std::string_view col) const {
    if (!r_.is_object()) return nullptr;
    auto it = r_.find(std::string(col));
    return it == r_.end() ? nullptr : &*it;
  }
  // Text or whole-number columns, plain or optional: null gives the empty
  // value, a value of another kind is an error.
  template <typename Out>
  void read(std::string_view col, Out& out) const {
    const Json* v = find(col);
    // A missing column leaves the caller's default, while a null overwrites it. For
    // Strategy::enabled, which starts at 1, a query without the column gives 1 and a stored null
    // gives 0.
    if (!v) return;
    if (v->is_null()) {
      out = Out{};
    } else if constexpr (std::is_same_v<Out, std::string> || std::is_same_v<Out, std::optional<std::string>>) {
      if (!v->is_string()) bad(col, *v);
      out = v->get<std::string>();
    } else {
      // A fractional number is refused too, even 5.0, rather than cut to a whole one.
      if (!v->is_number_integer()) bad(col, *v);
      out = v->get<std::int64_t>();
    }
  }
  // Stricter than read: null is an error here, since there is no empty enum value to stand for it.
  // Only a missing column keeps the default.
  template <typename E, typename Parse>
  void word(std::string_view col, E& out, Parse parse) const {
    if (const Json* v = find(col)) {
      std::optional<E> e = v->is_string() ? parse(v->get_ref<const std::string&>()) : std::nullopt;
      if (!e) bad(col, *v);
      out = *e;
    }
  }
  [[noreturn]] void bad(std::string_view col, const Json& v) const { bad_column(table_, key_, col, v); }
  const std::string& key() const { return key_; }

 private:
  const Row& r_;
  std::string_view table_;
  std::string key_;
};

// The same reading of columns in a row read in place, by position; the key
// column is read only to name the row in an error.
class CellColumns {
 public:
  // key_col is the key's position in the select list, not a name. It is looked at only when bad
  // runs, so a good row costs no key string.
  CellColumns(const Cells& c, std::string_view table, int key_col) : c_(c), table_(table), key_col_(key_col) {}

  void read(int i, std::string_view col, std::string& out) const {
    switch (c_.type(i)) {
      case Cells::Type::null:
        out.clear();
        return;
      case Cells::Type::text:
        // Copies the text into the field, so the record does not depend on the cells after the
        // read.
        out.assign(c_.text(i));
        return;
      default:
        bad(i, col);
    }
  }
  // Each position is taken to be selected, so there is no missing case as in Columns::word: a null
  // or an unlisted word throws.
  template <typename E, typename Parse>
  void word(int i, std::string_view col, E& out, Parse parse) const {
    std::optional<E> e = c_.type(i) == Cells::Type::text ? parse(c_.text(i)) : std::nullopt;
    if (!e) bad(i, col);
    out = *e;
  }
  void read(int i, std::string_view col, std::int64_t& out) const {
    switch (c_.type(i)) {
      case Cells::Type::null:
        out = 0;
        return;
      case Cells::Type::integer:
        out = c_.integer(i);
        return;
      default:
        bad(i, col);
    }
  }

 private:
  [[noreturn]] void bad(int i, std::string_view col) const {
    const Json k = c_.value(key_col_);
    bad_column(table_, k.is_string() ? k.get<std::string>() : dumps(k), col, c_.value(i));
  }
  const Cells& c_;
  std::string_view table_;
  int key_col_;
};

// The index of the matching word becomes the enum value: "pending" is at index 3 of STATUS_TEXT
// and gives OrderStatus::pending. The match is exact, so "Pending" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == w) return static_cast<E>(i);
  return std::nullopt;
}

// In the order of Purpose, as parse_word and text both go by index.
constexpr std::array<std::string_view, 2> PURPOSE_TEXT = {"open", "close"};

}  // namespace

// The value is used as an index without a range check, so it must be one of the named statuses.
std::string_view text(OrderStatus s) { return STATUS_TEXT[static_cast<std::size_t>(s)]; }
std::optional<OrderStatus> order_status(std::string_view word) { return parse_word<OrderStatus>(STATUS_TEXT, word); }
// Relies on the enum listing the working statuses first: pending (3) is at or below unknown (4),
// complete (5) is above it. A new status that may still change has to go before unknown, and into
// WORKING.
bool is_working(OrderStatus s) { return s <= OrderStatus::unknown; }

OrderStatus order_status_of(BrokerStatus s) {
  switch (s) {
    case BrokerStatus::open: return OrderStatus::open;
    case BrokerStatus::pending: return OrderStatus::pending;
    case BrokerStatus::complete: return OrderStatus::complete;
    case BrokerStatus::cancelled: return OrderStatus::cancelled;
    case BrokerStatus::rejected: return OrderStatus::rejected;
  }
  // Reached only by a value outside the named ones. It becomes pending, so is_working still holds
  // for the row instead of it being taken as finished.
  return OrderStatus::pending;
}

std::string_view text(Purpose p) { return PURPOSE_TEXT[static_cast<std::size_t>(p)]; }
std::optional<Purpose> purpose_of(std::string_view word) { return parse_word<Purpose>(PURPOSE_TEXT, word); }

std::string text_column(const Row& r, std::string_view table, std::string_view col, std::string_view key_col) {
  std::string out;
  Columns(r, table, key_col).read(col, out);
  return out;
}

std::int64_t int_column(const Row& r, std::string_view table, std::string_view col, std::string_view key_col) {
  std::int64_t out = 0;
  Columns(r, table, key_col).read(col, out);
  return out;
}

// Reads by name, so the order of the selected columns does not matter and a partial select is
// fine. A column added to OrderRow must be added here and, for in-place reads, to the column
// tables and from_cells.
OrderRow OrderRow::from_row(const Row& r) {
  Columns c(r, "orders", "order_ref");
  OrderRow o;
  for (auto [col, field] : {std::pair{"order_ref", &o.order_ref}, {"alert_id", &o.alert_id},
                            {"strategy", &o.strategy}, {"account_ref", &o.account_ref}, {"inst_key", &o.inst_key},
                            {"inst", &o.inst}, {"price", &o.price}, {"product", &o.product}, {"tag", &o.tag},
                            {"broker_order_id", &o.broker_order_id}, {"avg_price", &o.avg_price},
                            {"message", &o.message}, {"created_at", &o.created_at}, {"sent_at", &o.sent_at},
                            {"updated_at", &o.updated_at}, {"group_id", &o.group_id}})
    c.read(col, *field);
  for (auto [col, field] : {std::pair{"qty", &o.qty}, {"filled_qty", &o.filled_qty}, {"step", &o.step},
                            {"applied_qty", &o.applied_qty}})
    c.read(col, *field);
  c.word("side", o.side, side_of);
  c.word("purpose", o.purpose, purpose_of);
  c.word("status", o.status, order_status);
  return o;
}

namespace {
// The orders columns as from_cells reads them: texts, counts, then words.
constexpr std::array<std::string_view, 16> ORDER_TEXTS = {
    "order_ref", "alert_id",        "strategy",  "account_ref", "inst_key",   "inst",    "price",      "product",
    "tag",       "broker_order_id", "avg_price", "message",     "created_at", "sent_at", "updated_at", "group_id"};
// Names the positions right after the 16 texts: qty is 16, filled_qty 17, step 18 and applied_qty
// 19. The words follow at 20 to 22.
constexpr std::array<std::string_view, 4> ORDER_COUNTS = {"qty", "filled_qty", "step", "applied_qty"};
constexpr std::array<std::string_view, 3> ORDER_WORDS = {"side", "purpose", "status"};
}  // namespace

// Built once, on the first call, from the same tables that from_cells uses for its error names.
// The reference stays valid for the life of the program.
const std::string& OrderRow::columns() {
  static const std::string text = [] {
    std::string s;
    for (std::string_view c : ORDER_TEXTS) (s += s.empty() ? "" : ",") += c;
    for (std::string_view c : ORDER_COUNTS) (s += ",") += c;
    for (std::string_view c : ORDER_WORDS) (s += ",") += c;
    return s;
  }();
  return text;
}

OrderRow OrderRow::from_cells(const Cells& cells) {
  // Position 0 is order_ref, the first of ORDER_TEXTS, and names the row in errors.
  CellColumns c(cells, "orders", 0);
  OrderRow o;
  int i = 0;
  // This list must run in the order of ORDER_TEXTS. Two swapped fields would raise no error, since
  // both are text, and would fill each other's values.
  for (std::string* field :
       {&o.order_ref, &o.alert_id, &o.strategy, &o.account_ref, &o.inst_key, &o.inst, &o.price, &o.product, &o.tag,
        &o.broker_order_id, &o.avg_price, &o.message, &o.created_at, &o.sent_at, &o.updated_at, &o.group_id}) {
    c.read(i, ORDER_TEXTS[static_cast<std::size_t>(i)], *field);
    ++i;
  }
  // k restarts at 0 for the names while i goes on through the cells: filled_qty is cell 17 but
  // name 1.
  int k = 0;
  for (std::int64_t* field : {&o.qty, &o.filled_qty, &o.step, &o.applied_qty})
    c.read(i++, ORDER_COUNTS[static_cast<std::size_t>(k++)], *field);
  c.word(i++, ORDER_WORDS[0], o.side, side_of);
  c.word(i++, ORDER_WORDS[1], o.purpose, purpose_of);
  c.word(i, ORDER_WORDS[2], o.status, order_status);
  return o;
}

// Errors name the row by its instrument key alone, which several strategies or accounts may share.
PositionRow PositionRow::from_row(const Row& r) {
  Columns c(r, "book", "inst_key");
  PositionRow b;
  for (auto [col, field] : {std::pair{"strategy", &b.strategy}, {"account_ref", &b.account_ref},
                            {"inst_key", &b.inst_key}, {"inst", &b.inst}, {"avg_price", &b.avg_price},
                            {"realized", &b.realized}, {"updated_at", &b.updated_at}})
    c.read(col, *field);
  c.read("qty", b.qty);
  return b;
}

// Fills the three selected fields only. Strategy, account, prices and time stay empty, so the
// result is not a full row to hand to Positions::put.
PositionRow PositionRow::holding(const Cells& cells) {
  CellColumns c(cells, "book", 0);
  PositionRow b;
  c.read(0, "inst_key", b.inst_key);
  c.read(1, "inst", b.inst);
  c.read(2, "qty", b.qty);
  return b;
}

// Errors name the fill by its order reference, not by its id.
FillRow FillRow::from_row(const Row& r) {
  Columns c(r, "fills", "order_ref");
  FillRow f;
  for (auto [col, field] : {std::pair{"ts", &f.ts}, {"day", &f.day}, {"order_ref", &f.order_ref},
                            {"strategy", &f.strategy}, {"account_ref", &f.account_ref}, {"inst_key", &f.inst_key},
                            {"price", &f.price}, {"realized", &f.realized}})
    c.read(col, *field);
  c.read("id", f.id);
  c.read("qty", f.qty);
  c.word("side", f.side, side_of);
  return f;
}

std::string Strategy::display_name() const { return name && !name->empty() ? *name : id; }

// settings is the merged map, so defaults appear in it as if they were stored. enabled and kill go
// out as numbers, not as true or false.
Json Strategy::to_json() const {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", id},           {"name", opt(name)},
              {"source", opt(source)}, {"code", opt(code)},
              {"enabled", enabled}, {"settings", settings},
              {"kill", kill},       {"created_at", opt(created_at)},
              {"added", opt(added)}, {"client", opt(client)},
              {"remote_id", opt(remote_id)}};
}

Strategy Strategy::from_row(const Row& r) {
  Columns c(r, "strategies", "id");
  Strategy s;
  // Read first because the settings error below names the strategy by s.id.
  c.read("id", s.id);
  for (auto [col, field] : {std::pair{"name", &s.name}, {"source", &s.source}, {"code", &s.code},
                            {"created_at", &s.created_at}, {"client", &s.client}, {"remote_id", &s.remote_id}})
    c.read(col, *field);
  c.read("enabled", s.enabled);
  c.read("kill", s.kill);
  c.read("added", s.added);
  // Missing, null and empty settings all leave this map empty, and the merge then yields plain
  // defaults.
  Json stored = Json::object();
  if (const Json* v = c.find("settings"); v && !v->is_null()) {
    // Thrown outside the try: RowError is itself a std::exception, so inside it the catch would
    // replace this message with the general one.
    if (!v->is_string()) c.bad("settings", *v);
    const std::string& t = v->get_ref<const std::string&>();
    try {
      if (!t.empty()) stored = loads(t);
      // Kept in the try with loads, so text that parses but cannot be merged gives the same
      // RowError as broken JSON.
      s.settings = merged(STRATEGY_DEFAULTS, stored);
    } catch (const std::exception&) {
      throw RowError(fmt::format("The settings of strategy {} are not a readable JSON map.", s.id));
    }
  } else {
    s.settings = merged(STRATEGY_DEFAULTS, stored);
  }
  return s;
}

// Parses the text anew on each call, so a caller needing it repeatedly should keep the result.
Instrument OrderRow::instrument() const { return Instrument::from_dict(loads(inst)); }

}  // namespace executor
