// Broker replies as driver tests build them, and the sentence a driver's
// BrokerError carries.
#pragma once
#include <optional>
#include <string>

#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::test {

// A reply as the transport hands it over: JSON when the text is JSON.
inline Response raw_reply(int status, const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return Response{status, j.is_discarded() ? std::nullopt : std::optional<Json>(j), text, {}};
}
// A JSON reply with its text.
inline Response json_reply(int status, const Json& j) { return Response{status, j, j.dump(), {}}; }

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
