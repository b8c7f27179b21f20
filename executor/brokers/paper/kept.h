// What the paper exchange keeps in the key-value map: its state document
// under STATE_KEY (the books' rows are tables of their own). Every call on
// that key is made here.
#pragma once
#include <string>

#include "executor/core/json.h"

namespace executor {
class Store;
}

namespace executor::brokers {

class PaperKept {
 public:
  explicit PaperKept(Store& store) : store_(store) {}

  // The state document as stored; null when none is.
  Json state();
  // Stores the document's text as `dumps` wrote it: the exchange keeps the
  // text of each book and writes it without parsing it again.
  void keep_state_text(std::string text);

 private:
  Store& store_;
};

}  // namespace executor::brokers
