// Delivering an alert's acknowledgement to its source and the listeners.
#include "executor/core/log.h"
#include "executor/engine/engine.h"

namespace executor {

boost::asio::awaitable<void> Engine::_ack(std::string source, Json ack) {
  // A copy: the sink stays alive while it runs even if the map changes.
  AckSink sink;
  if (auto it = ack_sinks.find(source); it != ack_sinks.end()) sink = it->second;
  if (sink) {
    try {
      co_await sink(ack);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      log::get("executor.engine")->warn("ack to {} failed: {}", source, e.what());
    }
  }
  emit("alert", ack);
}

}  // namespace executor
