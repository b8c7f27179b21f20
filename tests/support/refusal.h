// The sentence a driver refuses with.
#pragma once
#include <string>

#include "executor/brokers/base.h"

namespace executor::test {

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
