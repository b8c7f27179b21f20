#include "executor/brokers/kit/nse.h"

#include <cstdio>

#include "executor/brokers/base.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

bool is_monthly(std::chrono::year_month_day expiry) {
  const std::chrono::year_month_day later{std::chrono::sys_days(expiry) + std::chrono::days(7)};
  return later.month() != expiry.month();
}

std::string trading_symbol(const Instrument& inst) {
  std::string out = to_upper(inst.symbol());
  const auto expiry = inst.type() == "EQ" ? std::nullopt : ist_date(inst.expiry());
  if (!expiry) return out;
  char yy[8];
  std::snprintf(yy, sizeof yy, "%02d", static_cast<int>(expiry->year()) % 100);
  out += yy;
  const unsigned month = static_cast<unsigned>(expiry->month()) - 1;
  if (inst.type() == "FUT") return out.append(MONTH_NAMES[month]).append("FUT");
  if (is_monthly(*expiry)) {
    out += MONTH_NAMES[month];
  } else {
    char dd[4];
    std::snprintf(dd, sizeof dd, "%02u", static_cast<unsigned>(expiry->day()));
    out.append(WEEKLY_MONTH[month]).append(dd);
  }
  return out.append(inst.strike().value_or("")).append(inst.type());
}

}  // namespace executor::brokers::kit
