// The NSE trading-symbol rule that several adapters share: the monthly test,
// the weekly month codes and the formats for options and futures.
#pragma once
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "executor/core/models.h"

namespace executor::brokers::kit {

// The month code of a weekly expiry, by month number - 1.
inline constexpr std::array<std::string_view, 12> WEEKLY_MONTH = {"1", "2", "3", "4", "5", "6",
                                                                  "7", "8", "9", "O", "N", "D"};
// Month names of monthly expiries and futures, by month number - 1.
inline constexpr std::array<std::string_view, 12> MONTH_NAMES = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// An expiry in the last seven days of its month: a week later is another month.
bool is_monthly(std::chrono::year_month_day expiry);

// The NSE trading symbol of an instrument: the capitalised symbol alone for
// "EQ" or without expiry; futures SYMBOL YY MON FUT; monthly options
// SYMBOL YY MON STRIKE TYPE; weekly options SYMBOL YY <month code> DD STRIKE
// TYPE. An expiry that is no ISO date fails with std::invalid_argument.
std::string trading_symbol(const Instrument& inst);

// The underlying that begins a derivative's trading symbol: what is left
// after the rule's tail for this type ("FUT", "CE", "PE"), expiry (ISO date)
// and strike text, in its monthly or its weekly form. "" when the symbol
// ends in neither or the expiry is no ISO date.
std::string underlying(std::string_view symbol, std::string_view type, std::string_view expiry,
                       std::string_view strike);

}  // namespace executor::brokers::kit
