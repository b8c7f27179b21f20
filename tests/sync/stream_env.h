// A BookSync whose stream task is the real one, with a driver that
// describes the stream the test sets up and records what it is handed.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/brokers/registry.h"
#include "tests/support/fake_broker.h"
#include "tests/support/test_driver.h"
#include "tests/sync/sync_env.h"

namespace executor::test {

class StreamDriver : public TestDriver {
 public:
  StreamDriver(std::string origin) : TestDriver("streamer", "Streamer", std::move(origin)) { has_stream = true; }
  std::string url;
  std::vector<std::string> secrets;
  std::function<void()> on_fetch;
  double ping_every = 10.0;
  std::string protocol = "ws";
  std::optional<Json> sio_auth;
  // Every message and event handed to stream_event ("<bytes N>" for binary).
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> seen;

  boost::asio::awaitable<std::optional<StreamSpec>> fetch_stream_spec(brokers::Account, brokers::Send) const override {
    if (on_fetch) on_fetch();
    if (url.empty()) co_return std::nullopt;
    StreamSpec s;
    s.url = url;
    s.secrets = secrets;
    s.ping_every = ping_every;
    s.protocol = protocol;
    s.sio_auth = sio_auth;
    co_return s;
  }
  std::string stream_event(const brokers::StreamMessage& m, const std::optional<std::string>& event) const override {
    const auto* t = m ? std::get_if<std::string>(&*m) : nullptr;
    const auto* b = m ? std::get_if<std::vector<std::uint8_t>>(&*m) : nullptr;
    seen.emplace_back(t ? *t : b ? "<bytes " + std::to_string(b->size()) + ">" : "<none>", event);
    if (event == "connect_error" && t && t->find("invalid token") != std::string::npos) return "auth_failed";
    if (t && t->find("auth_failed") != std::string::npos) return "auth_failed";
    return t && t->find("order") != std::string::npos ? "order" : "other";
  }
};

class Stream : public ::testing::Test, public SyncEnv {
 protected:
  Stream() {
    auto d = std::make_unique<StreamDriver>(fake.origin());
    driver = d.get();
    brokers::install_driver("streamer", std::move(d));
    inside.set_stream_task([this](std::string ref) { return inside.stream(std::move(ref)); });
    env.add("S", "streamer", Json::object(), {{"access_token", "tok-secret-1"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
  }
  // Runs the loop until `done` holds; false after `seconds`.
  bool until(const std::function<bool()>& done, double seconds = 10) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      env.io.restart();
      env.io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Ends a stream task of `s`, then, as an owner does, every task of `s`.
  void end(BookSync& s, net::Task& t) {
    t.cancel();
    until([&] { return t.done(); });
    s.stop();
    env.run(s.join());
  }
  std::string status() { return inside.streams().contains("S") ? inside.streams()["S"].value("status", "") : ""; }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  StreamDriver* driver = nullptr;
};

}  // namespace executor::test
