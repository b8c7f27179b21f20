// The broker side of live-order tests: a fake broker speaking TestDriver's
// wire with a symbol master of the given contracts, quotes (bid 100, ask
// 100.5), an order book it keeps, and the place call as each test scripts
// it (by default accepted and booked open).
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "executor/brokers/base.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::test {

class Venue {
 public:
  using Place = std::function<Reply(Venue&, const Received&)>;

  Venue(const TempDir& dir, const std::vector<brokers::MasterRow>& contracts);
  virtual ~Venue() = default;

  // Puts the order of a place request into the book as "open"; its id.
  std::string take(const Received& r);
  static Reply accept(Venue& v, const Received& r) { return Reply::json({{"order_id", v.take(r)}}); }
  std::size_t count(const std::string& method, const std::string& path) const;

  FakeBroker fake;
  std::mutex mu;
  Json book = Json::array();
  Place place = accept;
  int reads = 0;
  // Called under `mu`: before each place call is answered (with its body),
  // and on each book read once it is counted.
  std::function<void(const Json& order)> placing = [](const Json&) {};
  std::function<void()> reading = [] {};
};

}  // namespace executor::test
