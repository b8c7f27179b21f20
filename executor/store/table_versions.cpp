// What tells a cache of rows that they may have changed: the version of
// each table, the rows a reader holds, and the one look per turn of the
// loop at the other connections' commits.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "executor/store/store.h"
#include "executor/store/store_parts.h"

namespace executor {

void Store::on_update(void* self, int, const char*, const char* table, long long rowid) {
  auto& store = *static_cast<Store*>(self);
  ++store.reported_;
  auto it = store.table_writes_.find(std::string_view(table));
  if (it == store.table_writes_.end()) it = store.table_writes_.emplace(table, 0).first;
  ++it->second;
  if (it->first == "kv") store.kv_writes_->count();
  for (const auto& weak : store.held_)
    if (const auto held = weak.lock(); held && rowid <= held->upto && held->table == table) held->touched = true;
}

std::shared_ptr<Store::HeldRows> Store::hold_rows(std::string table) {
  std::lock_guard guard(lock);
  std::erase_if(held_, [](const std::weak_ptr<HeldRows>& w) { return w.expired(); });
  auto held = std::make_shared<HeldRows>();
  held->table = std::move(table);
  held_.push_back(held);
  return held;
}

void Store::hold_upto(HeldRows& held, std::int64_t upto) {
  std::lock_guard guard(lock);
  held.upto = upto;
  held.touched = false;
  held.shared = shared_changes();
}

bool Store::intact(const HeldRows& held) {
  std::lock_guard guard(lock);
  return !held.touched && held.shared == shared_changes();
}

std::uint64_t Store::version(std::string_view table) {
  std::lock_guard guard(lock);
  const auto it = table_writes_.find(table);
  return (it == table_writes_.end() ? 0 : it->second) + shared_changes();
}

std::uint64_t Store::shared_changes() {
  // Moves with every commit of another connection; the statement itself
  // looks at the file afresh. While this connection holds the write lock no
  // other can commit, so one look serves the whole transaction.
  std::uint64_t others;
  const bool held = writing_ || reading_;
  if (held && others_in_transaction_) {
    others = *others_in_transaction_;
  } else {
    others = on_loop_ && on_loop_() ? others_this_turn() : others_now();
    if (held) others_in_transaction_ = others;
  }
  return unreported_ + rollbacks_.load() + others;
}

// One look kept for the rest of the loop's turn is sound: whatever a request
// handled in this turn answers, its bytes had arrived before the look (read
// by the reactor, or by a handler, queued ahead of this one), so a commit
// another program made before sending it is counted. A request that arrives
// later is handled behind the queued forgetting and looks again. This
// connection's own writes and rollbacks are counted apart, at once.
std::uint64_t Store::others_this_turn() {
  if (glance_->kept.load()) return glance_->others;
  glance_->others = others_now();
  glance_->kept = true;
  after_turn_([glance = std::weak_ptr<Glance>(glance_)] {
    if (const auto g = glance.lock()) g->kept = false;
  });
  return glance_->others;
}

void Store::glance_per_turn(std::function<bool()> on_loop, AfterTurn after_turn) {
  std::lock_guard guard(lock);
  on_loop_ = std::move(on_loop);
  after_turn_ = std::move(after_turn);
  glance_ = std::make_shared<Glance>();
}

}  // namespace executor
