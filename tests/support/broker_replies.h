// Small helpers of the adapters' driver tests: replies made in place and the
// sentence a builder or reader refuses with.
#pragma once
#include <optional>
#include <string>

#include "executor/brokers/base.h"
#include "executor/core/models.h"

namespace executor::test {

// A reply whose body is not JSON.
inline Response reply_text(int status, std::string text) { return Response{status, std::nullopt, std::move(text), {}}; }

// The message of the BrokerError `f` raises, or "no error".
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const brokers::BrokerError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace executor::test
