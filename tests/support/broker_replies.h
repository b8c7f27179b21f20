// Small helpers of the adapters' tests: replies made in place, the sentence
// a builder or reader refuses with, and the requests the fake broker saw on
// one route.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "tests/support/fake_broker.h"

namespace executor::test {

// A JSON reply: the parsed body and its text, as the transport gives both.
inline Response json_reply(int status, Json body) {
  std::string text = body.dump();
  return Response{status, std::move(body), std::move(text), {}};
}
// A reply as the transport hands it over: JSON when the text is JSON.
inline Response raw_reply(int status, const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return Response{status, j.is_discarded() ? std::nullopt : std::optional<Json>(j), text, {}};
}
// A reply whose body is not JSON.
inline Response reply_text(int status, std::string text) { return Response{status, std::nullopt, std::move(text), {}}; }

// The sentence of the BrokerError that `f` raises ("need: " before that of
// a NeedInput), or "no error".
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const brokers::NeedInput& e) {
    return std::string("need: ") + e.what();
  } catch (const brokers::BrokerError& e) {
    return e.what();
  }
  return "no error";
}

// The requests the fake broker received on METHOD path, in order.
inline std::vector<Received> requests_to(const FakeBroker& fake, const std::string& method, const std::string& path) {
  std::vector<Received> out;
  for (const Received& r : fake.requests())
    if (r.method == method && r.path() == path) out.push_back(r);
  return out;
}

}  // namespace executor::test

namespace executor::test {

// A Send that answers from a script, in order, and keeps what it was asked.
struct ScriptedSend {
  std::vector<Response> replies;
  std::vector<Request> asked;
  brokers::Send send() {
    return [this](Request r) -> brokers::awaitable<Response> {
      asked.push_back(r);
      if (replies.empty()) throw std::logic_error("no reply scripted");
      Response out = replies.front();
      replies.erase(replies.begin());
      co_return out;
    };
  }
};

}  // namespace executor::test
