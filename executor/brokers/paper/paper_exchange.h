// The paper exchange: an in-process simulated exchange behind paper accounts.
// It keeps one order book and one positions book per paper account and the
// latest real quote per instrument, fills resting limit orders against those
// quotes when a request touches them, and keeps its state in the store so
// that a restart finds it again: one row per order and per position, beside
// a small key-value document with the account keys and the day's quotes.
// A change writes only the rows it touched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/brokers/paper/venue.h"

namespace executor {
class Store;
}

namespace executor::brokers {

// The key-value key of the saved document.
inline constexpr const char* STATE_KEY = "paper_exchange";
// The tables of the saved order and position records.
inline constexpr const char* ORDER_ROWS = "paper_orders";
inline constexpr const char* POSITION_ROWS = "paper_positions";

// The whole saved state as one document {orders, pos, quotes}, every record
// in its book in the order held: the key-value document with the rows put
// back into it. Empty when nothing was ever saved.
Json saved_state(Store& store);

// Today's India date, "YYYY-MM-DD", from the machine's own clock.
std::string _today();

// A map that keeps its entries in insertion order, with constant-time lookup.
template <typename V>
class Ordered {
 public:
  using Item = std::pair<std::string, V>;

  V* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V* find(std::string_view key) const { return const_cast<Ordered*>(this)->find(key); }
  // The entry's place in the order kept, or size() when missing.
  std::size_t place_of(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? items_.size() : it->second;
  }
  // The entry under `key`, appended with a default value when missing.
  V& operator[](const std::string& key) {
    auto [it, added] = index_.try_emplace(key, items_.size());
    if (added) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  // Removes every entry for which pred(key, value) holds; keeps the order.
  template <typename Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t before = items_.size();
    std::erase_if(items_, [&](const Item& i) { return pred(i.first, i.second); });
    if (items_.size() != before) reindex();
    return before - items_.size();
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  // Gives back the room of the entries removed.
  void shrink_to_fit() {
    items_.shrink_to_fit();
    index_.rehash(0);
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  void reindex() {
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
  }
  std::vector<Item> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Order id -> order record {inst_key, symbol, side, qty, price, tag, id,
// status, filled, avg, day}, oldest first. Records are read-only outside the
// exchange: it saves, fills at a read, and answers reads of changes with,
// only the records it changed itself (and those it loaded).
using PaperBook = Ordered<Json>;
// Instrument key -> position record {qty, avg, symbol}, oldest first.
using PaperPositions = Ordered<Json>;

class PaperExchange : public PaperVenue {
 public:
  using TodayFn = std::function<std::string()>;
  using MillisFn = std::function<std::int64_t()>;

  // The clocks are the machine's unless a test hands in its own.
  explicit PaperExchange(TodayFn today = _today, MillisFn now_ms = {});
  PaperExchange(const PaperExchange&) = delete;
  PaperExchange& operator=(const PaperExchange&) = delete;

  // Guards every field below; held for each whole entry point, store write
  // included. Not re-entrant: the inner steps never take it.
  std::mutex lock;
  Ordered<Quote> quotes;                            // instrument key -> latest quote
  Ordered<PaperBook> orders;                        // account key -> book
  Ordered<PaperPositions> pos;                      // account key -> positions
  std::int64_t ids = 0;                             // last sequence number handed out
  Decimal capital = Decimal(1000000);               // what every paper account reports
  Store* store = nullptr;                           // nothing is saved until attached
  std::unordered_map<std::string, std::string> quote_day;  // instrument key -> day set

  void attach(Store& s) override;
  void set_quote(const std::string& inst_key, const Quote& q) override;
  Response handle(const Request& req) override;
  std::optional<Quote> quote_of(const std::string& inst_key) override;
  std::vector<HeldOrder> held_orders() override;

  // Inner steps; the caller holds `lock`.
  void _try_fill(const std::string& acct, Json& o);
  // Drops the finished orders of earlier days; returns how many.
  std::size_t _prune();
  void _save();

 private:
  Response place(const std::string& acct, const std::optional<Json>& body);
  Response modify(const std::string& acct, const std::string& id, const std::optional<Json>& body);
  Response cancel(const std::string& acct, const std::string& id);
  // The whole book, or with `since` (a mark of an earlier answer) the
  // records changed after it, with the mark of this answer.
  Response read_orders(const std::string& acct, const std::optional<std::string>& since);
  // The changed records' reply, or absent when `since` names no state of
  // this book that its changes lead on from.
  std::optional<Json> changes_since(const std::string& acct, const std::string& since);
  std::string mark() const;
  Response read_positions(const std::string& acct);
  Response read_margin(const std::string& acct);
  Response read_quotes(const std::optional<Json>& body);
  std::string new_order_id(const PaperBook& book);
  std::string document_text();
  void load(const Json& saved);
  void finished(const std::string& acct, const Json& o);
  // Every change to an order record goes through here, so that its row is
  // written at the next save.
  void changed(const std::string& acct, const Json& o);
  // Opens a book under `acct` when there is none; the document holds its key.
  PaperBook& book_of(const std::string& acct);
  // Everything held is written at the next save (a store without the state).
  void all_changed();
  // The rows and document of everything changed since the last save, in one
  // transaction; the changes stay marked when it fails.
  void write_changes();
  // Gives back the room the books and their indexes kept for the orders a
  // prune dropped.
  void shrink_books();

  TodayFn today_;
  MillisFn now_ms_;
  // account + "\n" + order id -> the day the order filled or was cancelled.
  std::unordered_map<std::string, std::string> finished_on_;
  // The day of the last prune: finished orders only become due on a new day.
  std::string pruned_on_;
  // What the next save writes: records by account + "\n" + key, orders that
  // a prune dropped, and whether the document changed.
  std::unordered_set<std::string> orders_changed_, positions_changed_, orders_dropped_;
  bool document_changed_ = false;
  // Every row is replaced: the store held no document to go with them.
  bool rewrite_all_ = false;
  // account + "\n" + key -> the record's place in its book's saved order.
  std::unordered_map<std::string, std::int64_t> order_seq_, position_seq_;
  std::int64_t last_seq_ = 0;
  // What reads of changes are answered from. Each state of the books has a
  // mark "<era>.<change number>"; an era begins whenever the books are
  // loaded afresh, so no earlier mark reads as one of them.
  struct ChangeLog {
    std::map<std::int64_t, std::string> ids;                // change number -> order id, one each
    std::unordered_map<std::string, std::int64_t> last;      // order id -> its last change
    std::int64_t dropped = 0;                                // the change that last dropped an order
  };
  std::unordered_map<std::string, ChangeLog> logs_;  // by account
  std::int64_t era_ = 0;
  std::int64_t change_no_ = 0;
  void new_era();
  // Account -> ids of its open orders: the only ones a read tries to fill,
  // so that a day's thousand finished orders cost a read nothing.
  std::unordered_map<std::string, std::unordered_set<std::string>> open_;
  void index_open();
};

// The one exchange of the process.
extern PaperExchange EXCHANGE;

}  // namespace executor::brokers
