/*
 * Scripts a fake broker for one test: the symbol master and quotes come from fixed data, while
 * order calls go through state shared under `mu`. A POST to /orders runs `placing` and then
 * `place`, which by default books the order through take(), and a GET returns that book. count()
 * works from the fake's own request log instead.
 */
#include "tests/support/broker_venue.h"

#include "executor/core/json_reader.h"
#include "tests/support/test_driver.h"

namespace executor::test {

Venue::Venue(const TempDir& dir, const std::vector<brokers::MasterRow>& contracts) : fake(dir.path(), false) {
  fake.on("GET", "/master.csv", Reply::text(master_csv(contracts)));
  fake.on("POST", "/quote", [](const Received& r) {
    Json data = Json::object();
    const Json asked = loads(r.body);
    for (const Json& t : reader::list_at(asked, "tokens"))
      data[t.get<std::string>()] = {{"bid", "100"}, {"ask", "100.5"}};
    return Reply::json({{"data", data}});
  });
  fake.on("POST", "/orders", [this](const Received& r) {
    std::lock_guard lock(mu);
    placing(loads(r.body));
    return place(*this, r);
  });
  fake.on("GET", "/orders", [this](const Received&) {
    std::lock_guard lock(mu);
    ++reads;
    reading();
    return Reply::json({{"data", book}});
  });
}

// Takes no lock: the /orders handler already holds `mu`, which isn't recursive. Ids follow the
// book's size, B1 for an empty book and B3 after two orders.
std::string Venue::take(const Received& r) {
  Json o = loads(r.body);
  std::string id = "B" + std::to_string(book.size() + 1);
  book.push_back(
      {{"id", id}, {"status", "open"}, {"qty", o["qty"]}, {"filled", 0}, {"side", o["side"]}, {"tag", o["tag"]}});
  return id;
}

std::size_t Venue::count(const std::string& method, const std::string& path) const {
  std::size_t n = 0;
  for (const Received& r : fake.requests()) n += r.method == method && r.path() == path;
  return n;
}

}  // namespace executor::test
