#include "executor/brokers/paper/paper_exchange.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>

#include "executor/brokers/paper/kept.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/memory.h"
#include "executor/core/util.h"
#include "executor/store/sql/sql.h"
#include "executor/store/store.h"

namespace executor::brokers {

PaperExchange EXCHANGE;

PaperVenue& paper_venue() { return EXCHANGE; }

namespace {

const char* const OPEN = "open";
const std::string ORDER_NOT_OPEN = "order not open";

std::int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

using reader::text_at;

std::int64_t int_at(const Json& rec, std::string_view key) { return reader::to_int(reader::member(rec, key)); }

// Read in place: every read of the book asks it of each record.
bool is_open(const Json& rec) {
  auto it = rec.find("status");
  return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == OPEN;
}

// A price usable for a fill: present, finite and not zero.
bool usable(const std::optional<Decimal>& d) { return d && d->is_finite() && !d->is_zero(); }

Response reply(int status, Json body) {
  Response r;
  r.status = status;
  r.json = std::move(body);
  return r;
}

Response refuse(int status, const std::string& message) {
  return reply(status, Json{{"status", "error"}, {"message", message}});
}

Response accepted(const std::string& id) { return reply(200, Json{{"status", "ok"}, {"order_id", id}}); }

// A positive whole quantity, or nothing.
std::optional<std::int64_t> positive_qty(const Json& body) {
  const Json* v = reader::member(body, "qty");
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  auto q = v->get<std::int64_t>();
  return q > 0 ? std::optional(q) : std::nullopt;
}

// A limit price given as positive, finite decimal text.
bool valid_price(const Json& body) {
  const Json* v = reader::member(body, "price");
  if (!v || !v->is_string()) return false;
  auto d = dec(v->get_ref<const std::string&>());
  return d && d->is_finite() && *d > Decimal(0);
}

// Why a place body cannot become an order, or "" when it can.
std::string place_problem(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return "invalid order: the body is not a map";
  const Json* inst = reader::member(*body, "inst_key");
  if (!inst || !inst->is_string() || inst->get_ref<const std::string&>().empty()) {
    return "invalid order: inst_key is missing";
  }
  std::string side = text_at(*body, "side");
  if (side != "buy" && side != "sell") return "invalid order: side must be buy or sell";
  if (!positive_qty(*body)) return "invalid order: qty must be a positive whole number";
  if (!valid_price(*body)) return "invalid order: price must be positive decimal text";
  for (const char* k : {"symbol", "tag"}) {
    const Json* v = reader::member(*body, k);
    if (v && !v->is_string()) return std::string("invalid order: ") + k + " must be text";
  }
  return "";
}

std::string modify_problem(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return "invalid modify: the body is not a map";
  if (!positive_qty(*body)) return "invalid modify: qty must be a positive whole number";
  if (!valid_price(*body)) return "invalid modify: price must be positive decimal text";
  return "";
}

// The new average of a position after a fill of `signed_qty` at `px`.
std::string new_avg(const Json& p, std::int64_t old, std::int64_t signed_qty, const Decimal& px) {
  std::int64_t now = old + signed_qty;
  std::string avg = text_at(p, "avg");
  if (old == 0 || (old > 0) == (signed_qty > 0)) {
    if (now == 0) return "0";
    Decimal prev = dec(avg).value_or(Decimal(0));
    return ((prev * Decimal(std::abs(old)) + px * Decimal(std::abs(signed_qty))) / Decimal(std::abs(now)))
        .to_string();
  }
  // A reversal opens the new side at the fill price; a reduction keeps the average.
  if (now != 0 && (now > 0) != (old > 0)) return px.to_string();
  return avg.empty() ? "0" : avg;
}

Json quote_entry(const Quote& q) {
  auto text = [](const std::optional<Decimal>& d) { return d ? Json(dec_str(*d)) : Json(nullptr); };
  return Json{{"bid", text(q.bid)}, {"ask", text(q.ask)}, {"ltp", text(q.ltp)}};
}

// Appends `"key": ` in the stored text form.
void put_key(std::string& out, const std::string& key) {
  out += dumps(Json(key));
  out += ": ";
}

// Writes an insertion-ordered map of records as a JSON object.
template <typename Map, typename Write>
void put_map(std::string& out, const Map& m, Write write) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    put_key(out, k);
    write(out, k, v);
  }
  out += '}';
}

// One row per record: its account, its key in the book (order id or
// instrument key), its place in the book and its stored JSON text.
void make_tables(Store& store) {
  for (const char* table : {ORDER_ROWS, POSITION_ROWS})
    own_sql(store).x(std::string("CREATE TABLE IF NOT EXISTS ") + table +
                     " (acct TEXT NOT NULL, k TEXT NOT NULL, seq INTEGER NOT NULL, rec TEXT NOT NULL, "
                     "PRIMARY KEY (acct, k)) WITHOUT ROWID");
}

// Hands each record of a table to `take` in its saved order; a row whose
// text is no JSON map is no record.
template <typename Take>
void each_record(Store& store, const char* table, Take take) {
  own_sql(store).each(std::string("SELECT acct, k, seq, rec FROM ") + table + " ORDER BY seq", {},
                      [&](const Cells& row) {
                        Json rec;
                        try {
                          rec = loads(std::string(row.text(3)));
                        } catch (const std::exception&) {
                          return;
                        }
                        if (rec.is_object())
                          take(std::string(row.text(0)), std::string(row.text(1)), row.integer(2), std::move(rec));
                      });
}

// Appends a table's records to their books in their saved order; a book
// missing from the document is appended after the others.
template <typename Seqs>
void load_rows(Store& store, const char* table, Ordered<Ordered<Json>>& books, Seqs& seqs) {
  each_record(store, table, [&](const std::string& acct, const std::string& k, std::int64_t seq, Json rec) {
    books[acct][k] = std::move(rec);
    seqs[acct + '\n' + k] = seq;
  });
}

// Eras are numbered across every exchange of the process, so that a mark
// of one exchange is never taken for a state of another.
std::atomic<std::int64_t> last_era{0};

// The two numbers of a mark "<era>.<change number>".
std::optional<std::pair<std::int64_t, std::int64_t>> read_mark(std::string_view mark) {
  const auto dot = mark.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::int64_t era = 0, no = 0;
  const char* end = mark.data() + mark.size();
  auto a = std::from_chars(mark.data(), mark.data() + dot, era);
  auto b = std::from_chars(mark.data() + dot + 1, end, no);
  if (a.ec != std::errc() || a.ptr != mark.data() + dot || b.ec != std::errc() || b.ptr != end) return std::nullopt;
  return std::pair{era, no};
}

std::pair<std::string, std::string> split_key(const std::string& key) {
  const auto nl = key.find('\n');
  return {key.substr(0, nl), key.substr(nl + 1)};
}

}  // namespace

std::string _today() { return now_ist().date_str(); }

Json saved_state(Store& store) {
  Json doc;
  store.read([&] {  // the document and its rows as of one moment
    doc = PaperKept(store).state();
    if (!doc.is_object()) return;
    for (const auto& [member, table] : {std::pair{"orders", ORDER_ROWS}, std::pair{"pos", POSITION_ROWS}}) {
      if (!store.has_table(table)) continue;
      Json& books = doc[member];
      if (!books.is_object()) books = Json::object();
      each_record(store, table, [&](const std::string& acct, const std::string& k, std::int64_t, Json rec) {
        books[acct][k] = std::move(rec);
      });
    }
  });
  return doc;
}

PaperExchange::PaperExchange(TodayFn today, MillisFn now_ms)
    : today_(std::move(today)), now_ms_(now_ms ? std::move(now_ms) : MillisFn(system_ms)) {
  new_era();
}

void PaperExchange::new_era() {
  era_ = ++last_era;
  change_no_ = 0;
  logs_.clear();
}

// ---- state and persistence

void PaperExchange::attach(Store& s) {
  std::lock_guard guard(lock);
  store = &s;
  new_era();
  // One commit for the tables and a first state: a new folder's start syncs
  // once here.
  s.transaction([&] {
    make_tables(s);
    Json saved = PaperKept(s).state();
    if (!reader::counts(saved)) {
      // Whatever rows an earlier state left are replaced by what is held.
      index_open();
      all_changed();
      _save();
      return;
    }
    load(saved);
    index_open();
    _prune();
  });
}

void PaperExchange::index_open() {
  open_.clear();
  for (const auto& [acct, book] : orders)
    for (const auto& [id, rec] : book)
      if (is_open(rec)) open_[acct].insert(id);
}

void PaperExchange::load(const Json& saved) {
  orders_changed_.clear();
  positions_changed_.clear();
  orders_dropped_.clear();
  order_seq_.clear();
  position_seq_.clear();
  document_changed_ = rewrite_all_ = false;
  pruned_on_.clear();
  last_seq_ = 0;
  // A document written before the records had rows of their own holds them
  // itself: they are taken as loaded and moved to rows at the next save.
  auto load_books = [this](const Json* src, Ordered<Ordered<Json>>& dst, auto& seqs, auto& moved) {
    dst.clear();
    if (!src || !src->is_object()) return;
    for (const auto& [acct, book] : src->items()) {
      auto& mine = dst[acct];
      if (!book.is_object()) continue;
      for (const auto& [k, rec] : book.items()) {
        if (!rec.is_object()) continue;
        mine[k] = rec;
        const std::string key = acct + '\n' + k;
        seqs[key] = ++last_seq_;
        moved.insert(key);
        document_changed_ = true;
      }
    }
  };
  load_books(reader::member(saved, "orders"), orders, order_seq_, orders_changed_);
  load_books(reader::member(saved, "pos"), pos, position_seq_, positions_changed_);
  load_rows(*store, ORDER_ROWS, orders, order_seq_);
  load_rows(*store, POSITION_ROWS, pos, position_seq_);
  for (const auto& [key, seq] : order_seq_) last_seq_ = std::max(last_seq_, seq);
  for (const auto& [key, seq] : position_seq_) last_seq_ = std::max(last_seq_, seq);

  quotes.clear();
  quote_day.clear();
  const Json* saved_quotes = reader::member(saved, "quotes");
  if (!saved_quotes || !saved_quotes->is_object()) return;
  std::string today = today_();
  for (const auto& [key, e] : saved_quotes->items()) {
    if (!e.is_object() || text_at(e, "day") != today) continue;
    Quote q;
    q.bid = dec(e.value("bid", Json()));
    q.ask = dec(e.value("ask", Json()));
    q.ltp = dec(e.value("ltp", Json()));
    std::string src = text_at(e, "src");
    q.src = src.empty() ? "paper" : src;
    quotes[key] = q;
    quote_day[key] = today;
  }
}

std::size_t PaperExchange::_prune() {
  std::string today = today_();
  // Finished orders become due only on a later day than their own, and a
  // prune leaves none due for the rest of its day.
  if (pruned_on_ == today) return 0;
  std::size_t dropped = 0;
  for (auto& [acct, book] : orders) {
    dropped += book.erase_if([&](const std::string& id, const Json& rec) {
      if (is_open(rec)) return false;
      // An order of an earlier day that finished today stays until tomorrow,
      // so that the book read after its fill or cancel still shows it.
      const std::string key = acct + '\n' + id;
      auto done = finished_on_.find(key);
      if (done != finished_on_.end() && done->second == today) return false;
      const Json* day = reader::member(rec, "day");
      if (!day || reader::text(*day) == today) return false;
      orders_changed_.erase(key);
      order_seq_.erase(key);
      orders_dropped_.insert(key);
      ChangeLog& log = logs_[acct];
      if (auto last = log.last.find(id); last != log.last.end()) {
        log.ids.erase(last->second);
        log.last.erase(last);
      }
      log.dropped = ++change_no_;
      return true;
    });
  }
  std::erase_if(finished_on_, [&](const auto& entry) { return entry.second != today; });
  pruned_on_ = today;
  return dropped;
}

void PaperExchange::shrink_books() {
  for (auto& [acct, book] : orders) book.shrink_to_fit();
  for (auto& [acct, log] : logs_) log.last.rehash(0);
  finished_on_.rehash(0);
  order_seq_.rehash(0);
  orders_changed_.rehash(0);
  orders_dropped_.rehash(0);
}

void PaperExchange::finished(const std::string& acct, const Json& o) {
  finished_on_[acct + '\n' + text_at(o, "id")] = today_();
}

std::string PaperExchange::document_text() {
  std::string today = today_();
  // The records are rows of their own: the books stand here by their keys only.
  auto keys_only = [](std::string& out, const std::string&, const auto&) { out += "{}"; };
  std::string out = "{\"orders\": ";
  put_map(out, orders, keys_only);
  out += ", \"pos\": ";
  put_map(out, pos, keys_only);
  out += ", \"quotes\": ";
  put_map(out, quotes, [&](std::string& o, const std::string& key, const Quote& q) {
    Json e = quote_entry(q);
    e["src"] = q.src;
    auto day = quote_day.find(key);
    e["day"] = day == quote_day.end() ? today : day->second;
    o += dumps(e);
  });
  out += '}';
  return out;
}

void PaperExchange::changed(const std::string& acct, const Json& o) {
  const std::string id = text_at(o, "id");
  const std::string key = acct + '\n' + id;
  if (order_seq_.try_emplace(key, last_seq_ + 1).second) ++last_seq_;
  orders_changed_.insert(key);
  ChangeLog& log = logs_[acct];
  auto [last, added] = log.last.try_emplace(id, 0);
  if (!added) log.ids.erase(last->second);
  last->second = ++change_no_;
  log.ids.emplace(change_no_, id);
}

PaperBook& PaperExchange::book_of(const std::string& acct) {
  if (PaperBook* book = orders.find(acct)) return *book;
  document_changed_ = true;
  return orders[acct];
}

void PaperExchange::all_changed() {
  rewrite_all_ = document_changed_ = true;
  orders_dropped_.clear();
  orders_changed_.clear();
  positions_changed_.clear();
  order_seq_.clear();
  position_seq_.clear();
  last_seq_ = 0;
  for (const auto& [acct, book] : orders)
    for (const auto& [id, rec] : book) changed(acct, rec);
  for (const auto& [acct, book] : pos)
    for (const auto& [key, rec] : book) {
      const std::string k = acct + '\n' + key;
      position_seq_[k] = ++last_seq_;
      positions_changed_.insert(k);
    }
}

void PaperExchange::_save() {
  if (!store) return;
  try {
    if (pruned_on_.empty() || pruned_on_ == today_()) {
      _prune();
      write_changes();
      return;
    }
    // A new day's first save: the finished orders of the days before leave
    // the books, and what they held goes back to the system. (A first save
    // at start-up has nothing of a day to give back.)
    give_back_memory([&] {
      const bool dropped = _prune() > 0;
      write_changes();
      if (dropped) shrink_books();
      store->release_cache();
    });
  } catch (const std::exception& e) {
    LOG_WARN(log::get("executor.paper"), "paper exchange not saved: {}", e.what());
  }
}

void PaperExchange::write_changes() {
  if (!rewrite_all_ && !document_changed_ && orders_changed_.empty() && positions_changed_.empty() &&
      orders_dropped_.empty())
    return;
  store->transaction([&] {
    if (rewrite_all_) {
      own_sql(*store).x(std::string("DELETE FROM ") + ORDER_ROWS);
      own_sql(*store).x(std::string("DELETE FROM ") + POSITION_ROWS);
    }
    for (const std::string& key : orders_dropped_) {
      const auto [acct, id] = split_key(key);
      own_sql(*store).x(std::string("DELETE FROM ") + ORDER_ROWS + " WHERE acct=? AND k=?", {acct, id});
    }
    auto write = [&](const char* table, Ordered<Ordered<Json>>& books, const std::unordered_set<std::string>& keys,
                     const std::unordered_map<std::string, std::int64_t>& seqs) {
      for (const std::string& key : keys) {
        const auto [acct, k] = split_key(key);
        const Ordered<Json>* book = books.find(acct);
        const Json* rec = book ? book->find(k) : nullptr;
        const auto seq = seqs.find(key);
        if (!rec || seq == seqs.end()) continue;
        own_sql(*store).x(std::string("INSERT INTO ") + table + "(acct, k, seq, rec) VALUES(?,?,?,?) " +
                              "ON CONFLICT(acct, k) DO UPDATE SET seq=excluded.seq, rec=excluded.rec",
                          {acct, k, seq->second, dumps(*rec)});
      }
    };
    write(ORDER_ROWS, orders, orders_changed_, order_seq_);
    write(POSITION_ROWS, pos, positions_changed_, position_seq_);
    if (document_changed_) PaperKept(*store).keep_state_text(document_text());
  });
  rewrite_all_ = document_changed_ = false;
  orders_changed_.clear();
  positions_changed_.clear();
  orders_dropped_.clear();
}

void PaperExchange::set_quote(const std::string& inst_key, const Quote& q) {
  std::lock_guard guard(lock);
  const Quote* prev = quotes.find(inst_key);
  bool changed = !prev || prev->bid != q.bid || prev->ask != q.ask || prev->ltp != q.ltp;
  quotes[inst_key] = q;
  quote_day[inst_key] = today_();
  if (!changed) return;
  document_changed_ = true;
  _save();
}

// ---- the fill rule

void PaperExchange::_try_fill(const std::string& acct, Json& o) {
  if (!is_open(o)) return;
  const Quote* q = quotes.find(text_at(o, "inst_key"));
  if (!q) return;
  auto limit = dec(text_at(o, "price"));
  if (!limit || !limit->is_finite()) return;
  auto ask = usable(q->ask) ? q->ask : q->ltp;
  auto bid = usable(q->bid) ? q->bid : q->ltp;
  std::string side = text_at(o, "side");
  std::optional<Decimal> px;
  if (side == "buy" && ask && ask->is_finite() && *limit >= *ask) px = ask;
  if (side == "sell" && bid && bid->is_finite() && *limit <= *bid) px = bid;
  if (!px) return;

  std::int64_t qty = int_at(o, "qty");
  if (auto it = open_.find(acct); it != open_.end()) it->second.erase(text_at(o, "id"));
  o["status"] = "complete";
  o["filled"] = qty;
  o["avg"] = px->to_string();
  finished(acct, o);
  changed(acct, o);

  std::string inst_key = text_at(o, "inst_key");
  if (!pos.find(acct)) document_changed_ = true;
  auto& book = pos[acct];
  const std::string key = acct + '\n' + inst_key;
  Json* p = book.find(inst_key);
  if (!p) {
    p = &book[inst_key];
    *p = Json{{"qty", 0}, {"avg", "0"}, {"symbol", text_at(o, "symbol")}};
    position_seq_[key] = ++last_seq_;
  }
  positions_changed_.insert(key);
  std::int64_t old = int_at(*p, "qty");
  std::int64_t signed_qty = side == "buy" ? qty : -qty;
  (*p)["avg"] = new_avg(*p, old, signed_qty, *px);
  (*p)["qty"] = old + signed_qty;
}

// ---- requests

std::optional<Quote> PaperExchange::quote_of(const std::string& inst_key) {
  std::lock_guard guard(lock);
  const Quote* q = quotes.find(inst_key);
  if (!q) return std::nullopt;
  // Today's only, as a restart reads them back: a quote a server running
  // since yesterday still holds is no price of today.
  if (auto day = quote_day.find(inst_key); day != quote_day.end() && day->second != today_()) return std::nullopt;
  return *q;
}

std::vector<PaperVenue::HeldOrder> PaperExchange::held_orders() {
  std::vector<HeldOrder> out;
  std::lock_guard guard(lock);
  for (const auto& [acct, book] : orders)
    for (const auto& [id, order] : book) out.push_back({acct, id, text_at(order, "tag")});
  return out;
}

Response PaperExchange::handle(const Request& req) {
  std::string acct = req.header("X-Paper-Account").value_or("paper");
  auto sep = req.url.find("://");
  std::string path = sep == std::string::npos ? req.url : req.url.substr(sep + 3);
  std::lock_guard guard(lock);
  book_of(acct);
  if (path == "place") return place(acct, req.json);
  if (path.starts_with("modify/")) return modify(acct, path.substr(7), req.json);
  if (path.starts_with("cancel/")) return cancel(acct, path.substr(7));
  if (path == "orders") return read_orders(acct, std::nullopt);
  if (path.starts_with("orders?since=")) return read_orders(acct, path.substr(13));
  if (path == "positions") return read_positions(acct);
  if (path == "margin") return read_margin(acct);
  if (path == "quote") return read_quotes(req.json);
  return refuse(404, "unknown");
}

std::string PaperExchange::new_order_id(const PaperBook& book) {
  std::int64_t ms = now_ms_() % 100000000000LL;
  char buf[32];
  // The counter restarts with the process and the clock can be set back:
  // skip an id the book already holds rather than replace that order.
  do {
    std::snprintf(buf, sizeof buf, "P%011lld%03lld", static_cast<long long>(ms), static_cast<long long>(++ids % 1000));
  } while (book.find(buf));
  return buf;
}

Response PaperExchange::place(const std::string& acct, const std::optional<Json>& body) {
  if (std::string problem = place_problem(body); !problem.empty()) return refuse(400, problem);
  PaperBook& book = book_of(acct);
  std::string id = new_order_id(book);
  Json rec = *body;
  rec["id"] = id;
  rec["status"] = OPEN;
  rec["filled"] = 0;
  rec["avg"] = nullptr;
  rec["day"] = today_();
  Json& o = book[id];
  o = std::move(rec);
  open_[acct].insert(id);
  changed(acct, o);
  _try_fill(acct, o);
  // Unsynced, as the order's sent mark before it in the log: a cut takes
  // both or neither, and the sync the engine waits for after committing
  // the fill makes both durable.
  if (store)
    store->unsynced([this] { _save(); });
  else
    _save();
  return accepted(id);
}

Response PaperExchange::modify(const std::string& acct, const std::string& id, const std::optional<Json>& body) {
  Json* o = orders[acct].find(id);
  if (!o || !is_open(*o)) return refuse(400, ORDER_NOT_OPEN);
  if (std::string problem = modify_problem(body); !problem.empty()) return refuse(400, problem);
  (*o)["qty"] = *positive_qty(*body);
  (*o)["price"] = body->at("price");
  changed(acct, *o);
  _try_fill(acct, *o);
  _save();
  return accepted(id);
}

Response PaperExchange::cancel(const std::string& acct, const std::string& id) {
  Json* o = orders[acct].find(id);
  if (!o || !is_open(*o)) return refuse(400, ORDER_NOT_OPEN);
  (*o)["status"] = "cancelled";
  open_[acct].erase(id);
  finished(acct, *o);
  changed(acct, *o);
  _save();
  return accepted(id);
}

Response PaperExchange::read_orders(const std::string& acct, const std::optional<std::string>& since) {
  PaperBook& book = orders[acct];
  // The open orders in the book's order, as fills change positions in turn.
  std::vector<std::size_t> due;
  if (auto open = open_.find(acct); open != open_.end())
    for (const std::string& id : open->second)
      if (std::size_t p = book.place_of(id); p < book.size()) due.push_back(p);
  std::sort(due.begin(), due.end());
  bool filled = false;
  for (std::size_t p : due) {
    Json& rec = (book.begin() + static_cast<std::ptrdiff_t>(p))->second;
    _try_fill(acct, rec);
    filled = filled || !is_open(rec);
  }
  if (filled) _save();
  if (since)
    if (std::optional<Json> changes = changes_since(acct, *since)) return reply(200, std::move(*changes));
  // The save may prune, but never today's orders or open ones: the book is whole.
  const PaperBook& now = orders[acct];
  Json list = Json::array();
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(now.size());
  for (const auto& [id, rec] : now) items.push_back(rec);
  Json out{{"orders", std::move(list)}};
  if (since) {
    out["mark"] = mark();
    out["whole"] = true;
  }
  return reply(200, std::move(out));
}

std::string PaperExchange::mark() const { return std::to_string(era_) + "." + std::to_string(change_no_); }

std::optional<Json> PaperExchange::changes_since(const std::string& acct, const std::string& since) {
  const auto at = read_mark(since);
  if (!at || at->first != era_ || at->second > change_no_) return std::nullopt;
  const ChangeLog& log = logs_[acct];
  // A dropped order is no change a reader could merge: it reads the whole book.
  if (log.dropped > at->second) return std::nullopt;
  const PaperBook& book = orders[acct];
  std::vector<std::size_t> places;
  for (auto it = log.ids.upper_bound(at->second); it != log.ids.end(); ++it)
    if (std::size_t p = book.place_of(it->second); p < book.size()) places.push_back(p);
  // In the book's own order, as a whole read lists them.
  std::sort(places.begin(), places.end());
  Json list = Json::array();
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(places.size());
  for (std::size_t p : places) items.push_back((book.begin() + static_cast<std::ptrdiff_t>(p))->second);
  return Json{{"orders", std::move(list)}, {"mark", mark()}, {"whole", false}};
}

Response PaperExchange::read_positions(const std::string& acct) {
  Json list = Json::array();
  if (const PaperPositions* book = pos.find(acct)) {
    for (const auto& [key, p] : *book) {
      Json entry = p;
      entry["inst_key"] = key;
      list.push_back(std::move(entry));
    }
  }
  return reply(200, Json{{"positions", std::move(list)}});
}

Response PaperExchange::read_margin(const std::string& acct) {
  Decimal paid(0), received(0);
  std::int64_t open_positions = 0;
  if (const PaperPositions* book = pos.find(acct)) {
    for (const auto& [key, p] : *book) {
      std::int64_t qty = int_at(p, "qty");
      Decimal avg = dec(text_at(p, "avg")).value_or(Decimal(0));
      if (qty > 0) paid += avg * Decimal(qty);
      if (qty < 0) received += avg * Decimal(-qty);
      open_positions += qty != 0 ? 1 : 0;
    }
  }
  std::string cap = capital.to_string();
  return reply(200, Json{{"available", cap},
                         {"cash", cap},
                         {"used", paid.to_string()},
                         {"fno",
                          {{"option_buy_available", cap},
                           {"option_sell_available", cap},
                           {"futures_available", cap},
                           {"premium_paid", paid.to_string()},
                           {"premium_received", received.to_string()}}},
                         {"open_positions", open_positions}});
}

Response PaperExchange::read_quotes(const std::optional<Json>& body) {
  if (!body || !body->is_array()) return refuse(400, "invalid quote: the body must be a list of instrument keys");
  Json out = Json::object();
  for (const Json& key : *body) {
    if (!key.is_string()) continue;
    if (const Quote* q = quotes.find(key.get_ref<const std::string&>())) out[key.get<std::string>()] = quote_entry(*q);
  }
  return reply(200, Json{{"quotes", std::move(out)}});
}

}  // namespace executor::brokers
