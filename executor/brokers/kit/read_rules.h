// Read rules of brokers whose replies need more than a `ReadRule`: a refusal
// that means "nothing to list", or rows sent without the success word. A
// book read must never take a broken reply for an empty book.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "executor/brokers/kit/errors.h"

namespace executor::brokers::kit {

// What some brokers' reads accept beyond a `ReadRule`.
struct ReadExtras {
  // A refusal whose reason this accepts (a broker that answers a read with
  // nothing to list by refusing it: "no data") reads as an empty one: an
  // empty map is returned.
  std::function<bool(const std::string& reason)> empty_when;
  // Set to a key: a reply that leaves out the rule's field passes too when
  // its member under this key is a list (brokers that send the rows without
  // the word).
  std::string_view rows_without_field;
};
// `read_success` under `rule`, with `extras` as well.
const Json& read_success(const Response& resp, std::string_view label, std::string_view what, const ReadRule& rule,
                         const ReadExtras& extras);

}  // namespace executor::brokers::kit
