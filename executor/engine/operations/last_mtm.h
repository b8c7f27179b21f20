// The last mark-to-market of the whole book, kept for the money routes and
// the dashboard to show without valuing the book again.
#pragma once
#include "executor/core/json.h"

namespace executor {

class Store;

class LastMtm {
 public:
  explicit LastMtm(Store& store) : store_(store) {}

  // The record of a valuation over the whole book: {at, lines (one a book
  // row, with its figure), totals (one a strategy and account, with their
  // figures), strategies (each strategy's figures), overall (the book's)}.
  void keep(const Json& record);
  // The kept record; an empty map when there is none (or it is not a map).
  Json record();

 private:
  Store& store_;
};

}  // namespace executor
