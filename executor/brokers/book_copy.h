// A reader's copy of an account's order book, brought up to date by whole
// reads or by the changes since the last one.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "executor/core/models.h"

namespace executor::brokers {

// An answer to a read of the changes since a mark: `whole` when the broker
// answered with its whole book instead (no mark, or one it no longer knows).
struct BookChanges {
  std::vector<OrderState> orders;
  std::string mark;
  bool whole = true;
};

// A reader's copy of one account's order book, kept between reads so that a
// broker able to answer with only the records changed since an earlier read
// (the paper exchange) need not send the whole book each time. After every
// read it holds exactly what a whole read would have given, in the broker's
// order. `mark()` is the broker's name for the state held; empty when the
// next read must be whole.
class BookCopy {
 public:
  const std::vector<OrderState>& orders() const { return orders_; }
  const std::string& mark() const { return mark_; }
  // The whole book, as read.
  void replace(std::vector<OrderState> whole, std::string mark);
  // The records changed since mark(), in the broker's order: each replaces
  // the record of its id in place, and one not held yet is appended.
  void merge(std::vector<OrderState> changed, std::string mark);
  // An answer to a read of the changes: replaced or merged as it says.
  void take(BookChanges changes);
  // The record of a broker order id, or of a tag: the last of them in the
  // broker's order, as a reader of the whole book would find it; null when
  // there is none. Valid until the copy next changes.
  const OrderState* find_id(const std::string& id) const;
  const OrderState* find_tag(const std::string& tag) const;

 private:
  // The length from which a copy that loses most of its records gives their
  // memory back to the system.
  static constexpr std::size_t SHED_FROM = 1000;
  // Builds the indexes over every record when they do not hold them.
  void index() const;
  void index_tags() const;
  std::vector<OrderState> orders_;
  std::string mark_;
  // Built at the first merge or look-up, then kept up to date by merges, so
  // that a read of a few changes costs a few look-ups however long the day.
  mutable std::unordered_map<std::string, std::size_t> at_;    // broker order id -> place in orders_
  mutable std::unordered_map<std::string, std::size_t> tags_;  // tag -> place in orders_
  mutable bool indexed_ = false;                               // at_ holds every record of orders_
  mutable bool tags_indexed_ = false;                          // tags_ holds every tagged record
};

}  // namespace executor::brokers
