// A broker's funds reply declared instead of written: which member holds
// what is free to trade, what is in use and the whole. Most brokers send
// two of the three; where the whole is not sent, the free and the used
// together stand for it.
#pragma once
#include <string_view>
#include <vector>

#include "executor/brokers/kit/book.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::brokers::kit {

// Each amount is read from `key`, else (when that holds no number) from
// `alt`. A key may name a member of a member: "available/live_balance".
struct FundsFields {
  std::string_view label;
  Field available = {}, used = {}, total = {};
  // Where no total is read, the available and the used together stand for
  // it (when both are); off for a broker whose total is a figure of its own.
  bool parts_make_total = true;
};

// Keeps a broker's funds table for the life of the program, among the
// tables `declared_funds` lists (for the test that reads each).
const FundsFields& declare_funds(FundsFields f);
std::vector<const FundsFields*> declared_funds();

// The funds `data` holds (the map the broker's amounts stand in). An amount
// that is missing or no finite number is absent.
Funds funds(const FundsFields& f, const Json& data);

// A funds reply sent as rows of a name and an amount ("Available Balance",
// 1500) as one map of the amounts by name, the names trimmed and in lower
// case, for a table to read; of rows that share a name the last counts.
Json named_amounts(const Json& rows, std::string_view name_key, std::string_view amount_key);

}  // namespace executor::brokers::kit
