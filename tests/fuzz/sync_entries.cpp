#include "tests/fuzz/entries.h"

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/net/connection_error.h"
#include "executor/net/stream.h"
#include "executor/store/settings.h"
#include "executor/sync/mqtt.h"
#include "executor/sync/nats.h"
#include "executor/sync/sync.h"
#include "tests/fuzz/run_alone.h"
#include "tests/support/accounts_env.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/test_driver.h"

namespace executor::fuzz {
namespace {

class Bytes : public mqtt::Link {
 public:
  explicit Bytes(std::string_view data) {
    const std::size_t half = data.size() / 2;
    pieces_ = {std::string(data.substr(0, half)), std::string(data.substr(half))};
  }
  boost::asio::awaitable<std::string> read_some() override {
    if (next_ >= pieces_.size()) co_return std::string();
    co_return pieces_[next_++];
  }
  boost::asio::awaitable<void> write(std::string) override { co_return; }
  void close(std::string) override { next_ = pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// An order stream's events as a driver takes them: its payload read as
// JSON text, an order for a payload that names one.
class FramesDriver : public test::TestDriver {
 public:
  FramesDriver() : TestDriver("fuzzframes", "Fuzz frames", "https://127.0.0.1:1") { has_stream = true; }
  std::string stream_event(const brokers::StreamMessage& m, const std::optional<std::string>& event) const override {
    const auto* text = m ? std::get_if<std::string>(&*m) : nullptr;
    if (event == "connect_error") return "auth_failed";
    if (!text) return "other";
    const Json payload = loads_or_discarded(*text);
    return payload.is_object() && payload.contains("order_id") ? "order" : "other";
  }
};

// The engine side of the order sync: no book to read, no order working.
class NoBooks : public SyncEngine {
 public:
  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> poll_account(std::string, bool) override {
    co_return nullptr;
  }
  Json book_reads(const std::string&) const override { return Json::object(); }
  bool has_working(const std::string&) override { return false; }
  void book_sync(BookSync*) override {}
};

// An order sync over a data folder of its own, kept for the life of the
// program.
struct Streams {
  test::AccountsEnv env;
  Settings settings{env.store};
  Clock clock;
  NoBooks engine;
  BookSync sync{engine, env.sync_accounts, settings, env.store, clock, env.io.get_executor()};
  test::BookSyncTestPeer inside{sync};
  FramesDriver driver;
  Streams() {
    // No stream task of its own runs: the frames come from the input.
    inside.set_stream_task([](std::string) -> boost::asio::awaitable<void> { co_return; });
  }
  // As the owner does: no task outlives the sync.
  ~Streams() {
    sync.stop();
    env.run(sync.join());
  }
};

}  // namespace

void mqtt_frames(std::string_view data) {
  auto reading = [](std::string_view data) -> boost::asio::awaitable<void> {
    mqtt::Mqtt client(std::make_unique<Bytes>(data));
    try {
      for (;;) {
        auto receiving = client.recv();
        (void)co_await std::move(receiving);
      }
    } catch (const mqtt::MqttError&) {
    } catch (const net::ShortRead&) {
    }
  };
  run_alone(reading(data));
}

void nats_frames(std::string_view data) {
  nats::Ops ops(data);
  while (const std::optional<nats::Op> op = ops.next())
    if (op->op == "INFO") (void)loads_or_discarded(op->arg);
}

// The first line names the Engine.IO version ("3", anything else 4); each
// line after it is one text frame of the broker's socket.io server, read in
// order on one connection: the open packet's heartbeat timing, pings, connect
// errors and events. A heartbeat value of the wrong type fails the connection
// (net::ConnectionError); whatever the frames, the timing a connection keeps
// is a number of seconds its timers can wait.
void engineio_frames(std::string_view data) {
  static Streams s;
  const std::size_t cut = data.find('\n');
  const int eio = data.substr(0, cut) == "3" ? 3 : 4;
  data = cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
  StreamSpec spec;
  std::vector<std::string> sent;
  const test::BookSyncTestPeer::SendText send = [&sent](std::string text) -> boost::asio::awaitable<void> {
    sent.push_back(std::move(text));
    co_return;
  };
  try {
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      const brokers::StreamMessage frame = std::string(data.substr(0, end));
      data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
      (void)s.env.run(s.inside.message("F", s.driver, send, spec, eio, frame));
      for (const double t : {spec.ping_every, spec.ping_timeout.value_or(0)})
        if (!std::isfinite(t) || t < 0 || t > sync::EIO_MAX_S)
          throw std::logic_error("a heartbeat of " + std::to_string(t) + " s was kept");
    }
  } catch (const net::ConnectionError&) {
  }
}

}  // namespace executor::fuzz
