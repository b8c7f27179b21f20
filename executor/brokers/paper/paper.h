// The driver of paper accounts: builds "paper://" requests for the in-process
// paper exchange and reads its replies into the shared records, so a paper
// account goes through exactly the contract a real broker does.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/paper/paper_exchange.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

class Paper : public BrokerDriver {
 public:
  Paper();

  // {"X-Paper-Account": account ref}: the exchange keeps one book per account.
  Headers _h(const Account& acct) const;

  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_BOOKS;
  // "paper://orders?since=<mark>": the exchange answers with the records
  // changed since that mark, or with its whole book when it no longer knows it.
  std::optional<Request> order_book_since(const Account& acct, const std::string& mark) const override;
  BookChanges parse_order_book_since(const Response& resp) const override;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_QUOTES;
  // Every instrument is on the paper symbol list, named by its display text.
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

namespace paper {
// Offers the driver class "Paper".
void register_drivers(Registrar& r);
}  // namespace paper

}  // namespace executor::brokers
