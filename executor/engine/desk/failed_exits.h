// The exits that failed on an account today, by strategy and underlying: a
// strategy's new entries on an underlying whose exit failed are held back
// for the rest of the day.
#pragma once
#include <set>
#include <string>

namespace executor {

class Store;

class FailedExits {
 public:
  explicit FailedExits(Store& store) : store_(store) {}

  // The start of every key of a day: one look at it spares a day without
  // failed exits its reads.
  static std::string day_prefix(const std::string& day);
  void add(const std::string& day, const std::string& account_ref, const std::string& strategy,
           const std::string& symbol);
  // The underlyings whose exit by the strategy failed on the account that day.
  std::set<std::string> symbols(const std::string& day, const std::string& account_ref, const std::string& strategy);

 private:
  // The day's entries of the account, "<strategy>|<symbol>" each.
  std::set<std::string> entries(const std::string& key);

  Store& store_;
};

}  // namespace executor
