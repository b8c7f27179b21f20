// A broker's symbol master as drivers read it: its rows, packed, and the
// index that finds them by instrument key.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"

namespace executor::brokers {

// One instrument of a broker's symbol master.
struct MasterRow {
  std::string inst_key;
  std::string broker_symbol;
  std::string broker_token;
  std::string exch_token;
  std::int64_t lot_size = 0;
  std::optional<Decimal> tick;
  std::int64_t freeze_qty = 0;
  bool operator==(const MasterRow&) const = default;
};

// Row numbers found by keys the caller defines: open addressing over
// (32-bit hash, value) slots, 8 bytes each and no allocation per entry, as
// symbol masters index hundreds of thousands of rows. The caller hashes its
// keys and tells, for a stored value, whether it holds the key sought.
// Values are the caller's and never 0, which marks a free slot.
class RowIndex {
 public:
  std::size_t size() const { return used_; }
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  // Room for `n` entries without regrowing.
  void reserve(std::size_t n);

  // The value stored under the key, or null.
  template <typename Holds>
  const std::uint32_t* find(std::size_t hash, Holds&& holds) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t h = fold(hash);
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.value == 0) return nullptr;
      if (s.hash == h && holds(s.value)) return &s.value;
    }
  }
  template <typename Holds>
  std::uint32_t* find(std::size_t hash, Holds&& holds) {
    return const_cast<std::uint32_t*>(std::as_const(*this).find(hash, std::forward<Holds>(holds)));
  }
  // Calls f with every value stored under `hash`, and perhaps a few others
  // whose 32-bit hash is the same: f tells the keys apart.
  template <typename F>
  void each(std::size_t hash, F&& f) const {
    if (slots_.empty()) return;
    const std::uint32_t h = fold(hash);
    for (std::size_t i = h & mask(); slots_[i].value != 0; i = (i + 1) & mask())
      if (slots_[i].hash == h) f(slots_[i].value);
  }
  // Adds a key that is not present.
  void add(std::size_t hash, std::uint32_t value);

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t value = 0;
  };
  static std::uint32_t fold(std::size_t hash) { return static_cast<std::uint32_t>(hash ^ (hash >> 32)); }
  std::size_t mask() const { return slots_.size() - 1; }
  void place(Slot s);

  std::vector<Slot> slots_;  // empty or a power of two, at most 3/4 used
  std::size_t used_ = 0;
};

// A broker's symbol master: rows by instrument key, in the order the keys
// first appeared; a later row with a key already present replaces that row in
// place. Brokers list hundreds of thousands of instruments, so rows are kept
// packed (texts back to back in large blocks, each distinct tick once), in
// about a third of the memory of MasterRow objects and without a heap block
// per row; reads copy a row out as a MasterRow.
class Master {
 public:
  // Row numbers fit in 30 bits, leaving indexes two bits of their own.
  static constexpr std::size_t MAX_ROWS = (std::size_t{1} << 30) - 1;

  Master() = default;
  Master(std::initializer_list<MasterRow> rows);

  // Room for `rows` rows in the key index (a hint; it never limits).
  void reserve(std::size_t rows) { index_.reserve(rows); }
  void put(const MasterRow& row);
  std::optional<MasterRow> find(std::string_view inst_key) const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Row `i` (below size()) in key order.
  MasterRow row(std::size_t i) const;
  // The texts of row `i` where they are stored: valid until the master
  // changes or goes away.
  struct Texts {
    std::string_view inst_key, broker_symbol, broker_token, exch_token;
  };
  Texts texts(std::size_t i) const;

  // Iteration yields rows by value.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = MasterRow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = MasterRow;
    const_iterator() = default;
    const_iterator(const Master* m, std::size_t i) : m_(m), i_(i) {}
    MasterRow operator*() const { return m_->row(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Master* m_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_.size()}; }

 private:
  // A stored row: its four texts back to back at `at` in blocks_[block],
  // the tick as 1 + its place in ticks_ (0: none).
  struct Packed {
    std::uint32_t block = 0;
    std::uint32_t at = 0;
    std::array<std::uint32_t, 4> len{};
    std::uint32_t tick = 0;
    std::int64_t lot_size = 0;
    std::int64_t freeze_qty = 0;
  };
  Packed pack(const MasterRow& row);
  std::pair<std::uint32_t, std::uint32_t> store(const std::array<std::string_view, 4>& texts);
  std::uint32_t tick_id(const std::optional<Decimal>& tick);

  std::deque<Packed> rows_;
  std::vector<std::string> blocks_;  // filled to capacity, never grown
  RowIndex index_;                   // inst_key's hash to 1 + row number
  std::vector<Decimal> ticks_;       // each distinct tick once
  std::unordered_map<std::string, std::uint32_t> tick_ids_;  // exact form to place in ticks_ + 1
};

}  // namespace executor::brokers
