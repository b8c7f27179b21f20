#include "executor/brokers/book_copy.h"

#include <utility>

#include "executor/core/memory.h"

namespace executor::brokers {

void BookCopy::take(BookChanges changes) {
  if (changes.whole)
    replace(std::move(changes.orders), std::move(changes.mark));
  else
    merge(std::move(changes.orders), std::move(changes.mark));
}

void BookCopy::replace(std::vector<OrderState> whole, std::string mark) {
  // Indexed at the first merge or look-up: a book only ever read whole and
  // never searched needs no index.
  indexed_ = tags_indexed_ = false;
  mark_ = std::move(mark);
  // A long book read back with most of its records gone (the first read of
  // a new day, the last one's finished orders dropped) hands back the
  // memory they held, indexes included.
  if (orders_.size() >= SHED_FROM && whole.size() < orders_.size() / 2) {
    give_back_memory([&] {
      orders_ = std::move(whole);
      at_.clear();
      at_.rehash(0);
      tags_.clear();
      tags_.rehash(0);
    });
    return;
  }
  orders_ = std::move(whole);
  at_.clear();
  tags_.clear();
}

void BookCopy::index() const {
  if (indexed_) return;
  // A broker listing one id twice: a later record is the one merged over,
  // as it is the one a whole read's reader finds last.
  for (std::size_t i = 0; i < orders_.size(); ++i) at_[orders_[i].broker_order_id] = i;
  indexed_ = true;
}

void BookCopy::index_tags() const {
  if (tags_indexed_) return;
  tags_.clear();
  for (std::size_t i = 0; i < orders_.size(); ++i)
    if (!orders_[i].tag.empty()) tags_[orders_[i].tag] = i;
  tags_indexed_ = true;
}

void BookCopy::merge(std::vector<OrderState> changed, std::string mark) {
  index();
  for (OrderState& o : changed) {
    auto [it, added] = at_.try_emplace(o.broker_order_id, orders_.size());
    const std::size_t at = it->second;
    if (added) {
      orders_.push_back(std::move(o));
    } else {
      // A record whose tag changed may have been its old tag's last holder;
      // which one is now is found afresh at the next look-up.
      if (orders_[at].tag != o.tag) tags_indexed_ = false;
      orders_[at] = std::move(o);
    }
    const std::string& tag = orders_[at].tag;
    if (tags_indexed_ && !tag.empty()) {
      auto [t, fresh] = tags_.try_emplace(tag, at);
      if (!fresh && t->second < at) t->second = at;
    }
  }
  mark_ = std::move(mark);
}

const OrderState* BookCopy::find_id(const std::string& id) const {
  index();
  auto it = at_.find(id);
  return it == at_.end() ? nullptr : &orders_[it->second];
}

const OrderState* BookCopy::find_tag(const std::string& tag) const {
  if (tag.empty()) return nullptr;
  index_tags();
  auto it = tags_.find(tag);
  return it == tags_.end() ? nullptr : &orders_[it->second];
}

}  // namespace executor::brokers
