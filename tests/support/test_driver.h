// A small broker driver for tests of the account layer: it speaks a plain
// JSON API at `origin` (a FakeBroker or a web server on loopback), so the
// account code can be exercised end to end without a real adapter. Tests
// change its configuration fields or subclass it for special behaviour.
//
// Wire shapes (paths under origin):
//   POST /login    {params...}            -> {"access_token": ..., ...} (every text member kept)
//   GET  /profile                         -> {"data": {"client_code", "name"}}
//   POST /orders   {"symbol","side","qty","price","tag"} -> {"order_id": ...}
//   POST /orders/<id>/modify {"qty","price"}             -> {"order_id": ...}
//   POST /orders/<id>/cancel                               -> {"order_id": ...}
//   GET  /orders                          -> {"data": [{"id","status","qty","filled","side","tag"}]}
//   GET  /positions                       -> {"data": [{"symbol","qty"[,"token","exch","avg","product"]}]}
//   GET  /funds                           -> {"available","used","total"}
//   POST /quote    {"tokens": [...]}      -> {"data": {token: {"bid","ask","ltp"}}}
//   master files: CSV with the header inst_key,symbol,token,exch_token,lot,tick
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "executor/brokers/base.h"

namespace executor::test {

class TestDriver : public brokers::BrokerDriver {
 public:
  TestDriver(std::string name, std::string label, std::string origin);

  std::string origin;
  // Master download addresses (full URLs); empty: no master.
  std::vector<std::string> masters;
  // Off: the driver has no profile request (fetch_profile gives {}).
  bool has_profile = true;
  // Off: the driver has no quote service.
  bool has_quote = true;

  std::optional<std::string> login_url(const brokers::Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  std::optional<Request> complete_login(const brokers::Account& acct, const Json& params) const override;
  brokers::TextMap parse_login(const brokers::Account& acct, const std::optional<Response>& resp,
                               const Json& params) const override;
  std::optional<Request> profile(const brokers::Account& acct) const override;
  brokers::TextMap parse_profile(const Response& resp) const override;

  Request place(const brokers::Account& acct, const Order& order, const brokers::MasterRow& sym) const override;
  OrderAck parse_place(const Response& resp) const override;
  Request modify(const brokers::Account& acct, const std::string& broker_order_id, const Order& order,
                 const brokers::MasterRow& sym, std::int64_t qty, const Decimal& price) const override;
  Request cancel(const brokers::Account& acct, const std::string& broker_order_id, const Order& order,
                 const brokers::MasterRow& sym) const override;
  Request order_book(const brokers::Account& acct) const override;
  std::vector<OrderState> parse_order_book(const Response& resp) const override;
  Request positions(const brokers::Account& acct) const override;
  std::vector<Position> parse_positions(const Response& resp) const override;
  Request margin(const brokers::Account& acct) const override;
  Funds parse_margin(const Response& resp) const override;
  std::optional<Request> quote(const brokers::Account& acct, const std::vector<brokers::MasterRow>& rows) const override;
  std::map<std::string, Quote> parse_quote(const Response& resp,
                                           const std::vector<brokers::MasterRow>& rows) const override;

  std::vector<std::string> master_urls() const override { return masters; }
  std::vector<brokers::MasterRow> parse_master(const std::string& url, const std::string& content) const override;
};

// Makes a TestDriver, puts it into the process-wide driver table under its
// name (replacing any driver of that name, whose daily reset it keeps) and
// returns it for configuration.
TestDriver& install_test_driver(const std::string& name, const std::string& label, const std::string& origin);

// The CSV text of a master in TestDriver's layout.
std::string master_csv(const std::vector<brokers::MasterRow>& rows);

}  // namespace executor::test
