// Small helpers of the adapters' tests: replies made in place, the sentence
// a builder or reader refuses with, and the requests the fake broker saw on
// one route.
#pragma once
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/text.h"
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
// a NeedInput), or of the std::invalid_argument of a read refused over a
// field it cannot read; else "no error".
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const brokers::NeedInput& e) {
    return std::string("need: ") + e.what();
  } catch (const brokers::BrokerError& e) {
    return e.what();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

// A Send that answers with scripted replies, in order, and keeps each
// request it was sent; a request beyond the script fails the call.
struct ScriptedSend {
  std::vector<Response> replies;
  std::vector<Request> sent;
  brokers::Send send() {
    return [this](Request r) -> brokers::awaitable<Response> {
      sent.push_back(std::move(r));
      if (sent.size() > replies.size()) throw std::logic_error("no reply scripted");
      co_return replies[sent.size() - 1];
    };
  }
  // Starts a new script, forgetting what was sent.
  void script(std::vector<Response> next) {
    sent.clear();
    replies = std::move(next);
  }
};

// The requests the fake broker received on METHOD path, in order.
inline std::vector<Received> requests_to(const FakeBroker& fake, const std::string& method, const std::string& path) {
  std::vector<Received> out;
  for (const Received& r : fake.requests())
    if (r.method == method && r.path() == path) out.push_back(r);
  return out;
}

// An unsigned JWT whose claims are `claims`, for drivers that read a
// session token's claims.
inline std::string jwt_of(const Json& claims) {
  return brokers::kit::b64url_encode(R"({"alg":"HS256"})") + "." + brokers::kit::b64url_encode(claims.dump()) + ".c2ln";
}

// The sentence of the BrokerError that a coroutine raises, run on `env`
// (anything with a `run(awaitable)`), or "no error".
template <typename Env, typename T>
std::string refusal_of(Env& env, brokers::awaitable<T> op) {
  try {
    env.run(std::move(op));
  } catch (const brokers::BrokerError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace executor::test
