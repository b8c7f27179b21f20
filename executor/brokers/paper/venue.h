// The in-process paper exchange as the rest of the executor reaches it: the
// accounts send it "paper://" requests, the engine feeds it quotes and reads
// what it holds. Core binds it to the store and hands it to both.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "executor/brokers/base.h"

namespace executor {
class Store;
}

namespace executor::brokers {

class PaperVenue {
 public:
  // One order the exchange holds, by account.
  struct HeldOrder {
    std::string account, order_id, tag;
  };

  virtual ~PaperVenue() = default;
  // Binds the store and loads the saved state; a read failure reaches the caller.
  virtual void attach(Store& s) = 0;
  // Answers one "paper://" request (route chosen by path alone).
  virtual Response handle(const Request& req) = 0;
  // Records the latest quote of an instrument; fills nothing by itself.
  virtual void set_quote(const std::string& inst_key, const Quote& q) = 0;
  // The latest quote of an instrument set today; absent when none was.
  virtual std::optional<Quote> quote_of(const std::string& inst_key) = 0;
  // Every order of every account's book, whatever its status.
  virtual std::vector<HeldOrder> held_orders() = 0;
};

// The one paper exchange of the process.
PaperVenue& paper_venue();

}  // namespace executor::brokers
