#include "tests/fuzz/entries.h"

#include <stdexcept>

#include "executor/api/inbound.h"
#include "executor/core/json.h"

namespace executor::fuzz {

// A postback or notification body from anyone: always a map, whose texts
// are all UTF-8 (its writing as JSON refuses anything else).
void postback(std::string_view data) {
  const Json payload = _postback_payload(data);
  if (!payload.is_object()) throw std::logic_error("a postback body read as no map");
  (void)dumps(payload);
}

}  // namespace executor::fuzz
