// Broker replies for driver tests, and the sentence a refusal carries.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::test {

// A reply with a decoded JSON body (its raw text left empty).
inline Response reply(int status, Json body) { return Response{status, std::move(body), "", {}}; }
// A reply whose body is no JSON.
inline Response reply_text(int status, std::string text) {
  return Response{status, std::nullopt, std::move(text), {}};
}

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
