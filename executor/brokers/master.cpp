#include "executor/brokers/master.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <tuple>

namespace executor::brokers {

void RowIndex::reserve(std::size_t n) {
  std::size_t cap = slots_.empty() ? 16 : slots_.size();
  while (n > cap / 4 * 3) cap *= 2;
  if (cap == slots_.size()) return;
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(cap));
  for (const Slot& s : old)
    if (s.value != 0) place(s);
}

void RowIndex::add(std::size_t hash, std::uint32_t value) {
  reserve(used_ + 1);
  place(Slot{fold(hash), value});
  ++used_;
}

void RowIndex::place(Slot s) {
  std::size_t i = s.hash & mask();
  while (slots_[i].value != 0) i = (i + 1) & mask();
  slots_[i] = s;
}

namespace {

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// A decimal's exact form (kind, sign, exponent, digits): equal forms are the
// same value written the same way.
std::string exact_form(const Decimal& d) {
  std::string out(1, d.is_snan() ? 's' : d.is_nan() ? 'n' : d.is_inf() ? 'i' : 'f');
  out += d.is_signed() ? '-' : '+';
  std::int64_t e = d.exponent();
  out.append(reinterpret_cast<const char*>(&e), sizeof e);
  return out += d.coefficient();
}

}  // namespace

Master::Master(std::initializer_list<MasterRow> rows) {
  for (const MasterRow& r : rows) put(r);
}

void Master::put(const MasterRow& row) {
  const std::size_t hash = key_hash(row.inst_key);
  const Packed packed = pack(row);
  auto same_key = [&](std::uint32_t v) { return texts(v - 1).inst_key == row.inst_key; };
  if (std::uint32_t* at = index_.find(hash, same_key)) {
    rows_[*at - 1] = packed;  // in place: the key keeps its position
    return;
  }
  if (rows_.size() >= MAX_ROWS) throw std::length_error("a symbol master has too many rows");
  index_.reserve(rows_.size() + 1);  // grown first: a failure leaves no row out of the index
  rows_.push_back(packed);
  index_.add(hash, static_cast<std::uint32_t>(rows_.size()));
}

std::optional<MasterRow> Master::find(std::string_view inst_key) const {
  auto same_key = [&](std::uint32_t v) { return texts(v - 1).inst_key == inst_key; };
  const std::uint32_t* at = index_.find(key_hash(inst_key), same_key);
  if (!at) return std::nullopt;
  return row(*at - 1);
}

MasterRow Master::row(std::size_t i) const {
  const Packed& p = rows_[i];
  Texts t = texts(i);
  MasterRow r{std::string(t.inst_key), std::string(t.broker_symbol), std::string(t.broker_token),
              std::string(t.exch_token), p.lot_size, std::nullopt, p.freeze_qty};
  if (p.tick != 0) r.tick = ticks_[p.tick - 1];
  return r;
}

Master::Texts Master::texts(std::size_t i) const {
  const Packed& p = rows_[i];
  std::string_view all(blocks_[p.block].data() + p.at, std::size_t{p.len[0]} + p.len[1] + p.len[2] + p.len[3]);
  Texts t;
  t.inst_key = all.substr(0, p.len[0]);
  t.broker_symbol = all.substr(p.len[0], p.len[1]);
  t.broker_token = all.substr(p.len[0] + p.len[1], p.len[2]);
  t.exch_token = all.substr(p.len[0] + p.len[1] + p.len[2], p.len[3]);
  return t;
}

Master::Packed Master::pack(const MasterRow& row) {
  const std::array<std::string_view, 4> texts = {row.inst_key, row.broker_symbol, row.broker_token, row.exch_token};
  Packed p;
  std::tie(p.block, p.at) = store(texts);
  for (std::size_t k = 0; k < texts.size(); ++k) p.len[k] = static_cast<std::uint32_t>(texts[k].size());
  p.tick = tick_id(row.tick);
  p.lot_size = row.lot_size;
  p.freeze_qty = row.freeze_qty;
  return p;
}

// Texts go into the last block while it has room, else into a new one: the
// first blocks are small for small masters, later ones 1 MiB. A block is
// never grown, so rows do not move and no block is copied.
std::pair<std::uint32_t, std::uint32_t> Master::store(const std::array<std::string_view, 4>& texts) {
  std::size_t total = 0;
  for (std::string_view t : texts) total += t.size();
  if (total > UINT32_MAX) throw std::length_error("a symbol master row is too long");
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < total) {
    if (blocks_.size() >= UINT32_MAX) throw std::length_error("a symbol master is too large");
    constexpr std::size_t FIRST = 4096, LARGEST = 1 << 20;
    std::size_t room = blocks_.size() >= 8 ? LARGEST : FIRST << blocks_.size();
    blocks_.emplace_back().reserve(std::max(room, total));
  }
  std::string& block = blocks_.back();
  const auto at = static_cast<std::uint32_t>(block.size());
  for (std::string_view t : texts) block.append(t);
  return {static_cast<std::uint32_t>(blocks_.size() - 1), at};
}

// Masters hold few distinct ticks; each is kept once and rows name it.
std::uint32_t Master::tick_id(const std::optional<Decimal>& tick) {
  if (!tick) return 0;
  std::string form = exact_form(*tick);
  if (auto it = tick_ids_.find(form); it != tick_ids_.end()) return it->second;
  ticks_.push_back(*tick);
  const auto id = static_cast<std::uint32_t>(ticks_.size());
  tick_ids_.emplace(std::move(form), id);
  return id;
}

}  // namespace executor::brokers
