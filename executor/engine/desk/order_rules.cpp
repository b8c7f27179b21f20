// Order rules shared by the account plans and the order journal: the
// product type and the freeze quantity.
#include "executor/core/json_reader.h"
#include "executor/engine/desk/placement.h"
#include "executor/store/settings.h"

namespace executor {

std::string OrderPlacement::product(const Json& /*env*/, const Json& cfg) {
  std::string p = reader::text_or_empty(reader::member(cfg, "product"));
  if (p.empty()) p = reader::text_or_empty(reader::member(*setting("orders"), "product"));
  return p == "NRML" || p == "MIS" ? p : "NRML";
}

std::int64_t OrderPlacement::freeze_limit(const Instrument& inst) {
  if (inst.freeze_qty() && *inst.freeze_qty() != 0) return *inst.freeze_qty();
  const std::shared_ptr<const Json> table = setting("freeze_qty");
  if (std::int64_t own = reader::to_int(reader::member(*table, inst.symbol()))) return own;
  return reader::to_int(reader::member(*table, "default"));
}

}  // namespace executor
