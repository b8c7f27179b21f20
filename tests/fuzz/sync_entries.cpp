#include "tests/fuzz/entries.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/net/stream.h"
#include "executor/sync/mqtt.h"
#include "executor/sync/nats.h"
#include "tests/fuzz/run_alone.h"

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

}  // namespace executor::fuzz
