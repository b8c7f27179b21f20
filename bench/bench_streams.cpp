// Order-stream decoding: MQTT PUBLISH packets read through the client's
// buffer, and NATS frames cut into operations.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "executor/sync/mqtt.h"
#include "executor/sync/nats.h"
#include "tests/support/bytes_link.h"

namespace {

using namespace executor;

constexpr int PACKETS = 10000;

// 0x30 is a PUBLISH at QoS 0, which has no packet identifier between topic and payload. The
// remaining length covers both: with the 26-byte topic below, 2 + 26 + 300 = 328, which takes two
// length bytes and makes a 331-byte packet.
std::string publish(const std::string& topic, const std::string& payload) {
  std::string body = mqtt::_str(topic) + payload;
  return "\x30" + mqtt::_remaining(body.size()) + body;
}

// Reads exactly n packets and never asks for one past the end of the input. client and bytes are
// references, so they must outlive the coroutine.
boost::asio::awaitable<void> read_all(mqtt::Mqtt& client, int n, std::size_t& bytes) {
  for (int i = 0; i < n; ++i) bytes += (co_await client.recv()).payload.size();
}

// >= 300,000 PUBLISH packets/s with 300-byte payloads.
void MqttRecv(benchmark::State& state) {
  std::string in;
  for (int i = 0; i < PACKETS; ++i) in += publish("prod/updates/order/v1/U123", std::string(300, 'p'));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A client uses up its input, so each iteration builds a new one. io.run() returns once
    // read_all has no work left, before client goes out of scope.
    boost::asio::io_context io;
    mqtt::Mqtt client(std::make_unique<test::BytesLink>(in, 16384));
    boost::asio::co_spawn(io, read_all(client, PACKETS, bytes), boost::asio::detached);
    io.run();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * PACKETS);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(MqttRecv)->Unit(benchmark::kMillisecond);

// >= 200 MB/s over 1 MiB frames of MSG operations with 256-byte payloads.
void NatsOps(benchmark::State& state) {
  std::string frame;
  const std::string payload(256, 'n');
  // Each operation is 21 + 256 + 2 = 279 bytes, so the loop stops after 3,759 of them, at
  // 1,048,761 bytes, always on a whole operation.
  while (frame.size() < 1024 * 1024)
    frame += "MSG orders.u1 1 " + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
  std::size_t ops = 0;
  for (auto _ : state) {
    // The cutter is used up by one pass, so each iteration makes its own over the same frame.
    auto cut = nats::_nats_ops(frame);
    while (auto op = cut.next()) ops += op->payload.size() == payload.size();
  }
  benchmark::DoNotOptimize(ops);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(NatsOps)->Unit(benchmark::kMillisecond);

}  // namespace
