// The wall clock the accounts' parts share: login ages, master retries,
// stamps and "today". One object, so that replacing its source (tests)
// moves every part's time at once.
#pragma once
#include <string>
#include <utility>

#include "executor/core/util.h"

namespace executor {

class WallClock {
 public:
  // Seconds since the epoch.
  double operator()() const { return source_(); }
  DateTime now() const { return DateTime::from_timestamp(source_()); }
  // Today's India date, "YYYY-MM-DD".
  std::string today() const { return now().date_str(); }
  void set(TimeSource source) { source_ = std::move(source); }

 private:
  TimeSource source_ = system_seconds;
};

}  // namespace executor
