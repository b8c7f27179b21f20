#include "executor/brokers/kit/listed.h"

namespace executor::brokers::kit {

void master_key(std::string& out, std::string_view exch, std::string_view underlying, std::string_view type,
                std::string_view expiry, std::string_view strike) {
  out.clear();
  for (std::string_view part : {exch, underlying, type, expiry}) out.append(part).push_back('|');
  out.append(strike);
}

MasterRow listed_row(const Instrument& inst, const Master& master, bool exchange_known, std::string_view label) {
  if (!exchange_known) throw BrokerError(std::string(label) + ": exchange " + inst.exch() + " is not supported");
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  throw BrokerError(inst.label() + " is not in " + std::string(label) + "'s symbol list today");
}

}  // namespace executor::brokers::kit
