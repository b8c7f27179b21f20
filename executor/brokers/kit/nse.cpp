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

std::string underlying(std::string_view symbol, std::string_view type, std::string_view expiry,
                       std::string_view strike) {
  std::optional<std::chrono::year_month_day> day;
  try {
    day = ist_date(std::string(expiry));
  } catch (const std::exception&) {
    return "";
  }
  if (!day) return "";
  char yy[8], dd[4];
  std::snprintf(yy, sizeof yy, "%02d", static_cast<int>(day->year()) % 100);
  std::snprintf(dd, sizeof dd, "%02u", static_cast<unsigned>(day->day()));
  const unsigned month = static_cast<unsigned>(day->month()) - 1;
  const std::string contract = type == "FUT" ? std::string("FUT") : std::string(strike) + std::string(type);
  for (const std::string& tail : {yy + std::string(MONTH_NAMES[month]) + contract,
                                  yy + std::string(WEEKLY_MONTH[month]) + dd + contract}) {
    if (symbol.size() > tail.size() && symbol.ends_with(tail))
      return std::string(symbol.substr(0, symbol.size() - tail.size()));
  }
  return "";
}

}  // namespace executor::brokers::kit
