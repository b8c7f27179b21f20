// What the manual operations share (see manual_ops.h).
#include "executor/engine/operations/manual_ops.h"

#include <stdexcept>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/records/envelope.h"

namespace executor::manual_ops {

Instrument instrument(const Json& body) {
  const Json* inst = reader::member(body, "inst");
  if (!inst || !inst->is_object()) throw std::invalid_argument("the body has no instrument map");
  return Instrument::from_dict(*inst);
}

// An empty result and a bad value mean different things to a caller: empty lets it go on without a
// quantity, which the square-off takes as the whole position, while an unreadable one throws.
std::optional<std::int64_t> qty(const Json* v) {
  if (reader::blank(v)) return std::nullopt;
  try {
    return envelope::quantity(v, "the body");
  } catch (const envelope::BadAlert& e) {
    // Rethrown with its message kept, so callers meet one exception type for a bad body field.
    throw std::invalid_argument(e.what());
  }
}

std::optional<Decimal> price(const Json* v, bool strict) {
  if (reader::blank(v)) return std::nullopt;
  std::optional<Decimal> d = dec(*v);
  if (!d) {
    if (strict) throw std::invalid_argument("the price is not a number");
    return std::nullopt;
  }
  // Checked whatever strict says, so a caller that compares the price with zero never has to deal
  // with NaN.
  if (!d->is_finite()) throw std::invalid_argument("the price is not a finite number");
  return d;
}

Json refused(std::string_view reason) { return Json{{"result", "refused"}, {"reason", reason}}; }

Json refused(std::string_view reason, std::string_view text) {
  // The limit keeps a long text from swelling the answer.
  return Json{{"result", "refused"}, {"reason", reason}, {"text", cut_utf8(text, 200)}};
}

Json order_item(const std::string& ref, const std::string& order_ref) {
  return Json{{"account", ref}, {"order_ref", order_ref}};
}

}  // namespace executor::manual_ops
