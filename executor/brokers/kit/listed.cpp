#include "executor/brokers/kit/listed.h"

#include <cstdint>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers::kit {

void master_key(std::string& out, std::string_view exch, std::string_view underlying, std::string_view type,
                std::string_view expiry, std::string_view strike) {
  out.clear();
  for (std::string_view part : {exch, underlying, type, expiry}) out.append(part).push_back('|');
  out.append(strike);
}

std::optional<Decimal> finite_cell(std::string_view cell) {
  auto d = dec(cell);
  return d && d->is_finite() ? d : std::nullopt;
}

std::int64_t whole_cell(std::string_view cell) { return reader::int_of_text(cell).value_or(0); }

std::optional<std::int64_t> checked_whole_cell(std::string_view cell) {
  return trim_view(cell).empty() ? std::optional<std::int64_t>(0) : reader::int_of_text(cell);
}

MasterRow listed_row(const Instrument& inst, const Master& master, bool exchange_known, std::string_view label) {
  if (!exchange_known) throw BrokerError(std::string(label) + ": exchange " + inst.exch() + " is not supported");
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  throw BrokerError(inst.label() + " is not in " + std::string(label) + "'s symbol list today");
}

}  // namespace executor::brokers::kit
