// The words every orders step shares, and the steps both desk parts take
// on their collaborators.
#include "executor/engine/desk/desk.h"

#include <fmt/format.h>

#include <chrono>

#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/registry/registry.h"

namespace executor {

std::string order_message(const Json& msg) {
  std::string t = trim(reader::counts(msg) ? reader::text(msg) : std::string());
  std::string key = to_upper(trim_end_view(t, "."));
  return among(STATUS_WORDS, key) ? std::string() : t;
}

bool ref_has_price(const Json* ref) {
  if (!ref) return false;
  for (const char* k : {"price", "bid", "ask"}) {
    const Json* v = reader::member(*ref, k);
    if (!v) continue;
    std::optional<Decimal> d = dec(*v);
    if (d && d->is_finite() && *d > Decimal(0)) return true;
  }
  return false;
}

std::string money(const Decimal& d) {
  static const Decimal cent = Decimal::from_parts(false, "1", -2);
  return dec_str(d.quantize(cent));
}

std::string DeskCollaborators::stamp() const { return iso(clock.local_now()); }

Strategy DeskCollaborators::strategy(const std::string& sid, const std::string& name, const std::string& source) {
  return registry_.strategy(sid, name, source);
}

std::string DeskCollaborators::account_label(const std::string& ref) {
  std::optional<AccountRow> row = accounts.rows.get(ref);
  return row && !row->label.empty() ? row->label : ref;
}

std::shared_ptr<const Json> DeskCollaborators::setting(const std::string& name) { return reads_.setting(name); }

}  // namespace executor
