#include "executor/cloud/cloud.h"

namespace executor::cloud {

bool ProbeResult::ready() const { return false; }
std::string ProbeResult::version() const { return {}; }

boost::asio::awaitable<ProbeResult> Cloud::_probe(std::string) { throw CloudError("Not built yet"); }

boost::asio::awaitable<std::string> Cloud::_wait_ready(const std::string&, double, double) {
  throw CloudError("Not built yet");
}

boost::asio::awaitable<Json> Cloud::check() { throw CloudError("Not built yet"); }

}  // namespace executor::cloud
