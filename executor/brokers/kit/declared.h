// The tables adapters declare, kept for the life of the program where they
// stay put (a table is referred to by address), and listed for the tests
// that read a row of each.
#pragma once
#include <deque>
#include <mutex>
#include <vector>

namespace executor::brokers::kit {

template <typename Table>
class Declared {
 public:
  // One list per kind of table, made on first use: adapters declare theirs
  // while their libraries load, in no order.
  static Declared& kept() {
    static Declared d;
    return d;
  }

  const Table& keep(Table t) {
    std::lock_guard lock(mu_);
    return tables_.emplace_back(std::move(t));
  }

  std::vector<const Table*> all() {
    std::lock_guard lock(mu_);
    std::vector<const Table*> out;
    for (const Table& t : tables_) out.push_back(&t);
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<Table> tables_;
};

}  // namespace executor::brokers::kit
