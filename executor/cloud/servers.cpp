#include "executor/cloud/cloud.h"

namespace executor::cloud {

boost::asio::awaitable<Json> Cloud::servers() { throw CloudError("Not built yet"); }

boost::asio::awaitable<Json> Cloud::server_action(const std::string&, const std::string&) {
  throw CloudError("Not built yet");
}

boost::asio::awaitable<void> Cloud::restart() { throw CloudError("Not built yet"); }

std::vector<std::string> Cloud::_problems(const Json&) { throw CloudError("Not built yet"); }

std::string state_reason(std::string_view, std::string_view) { throw CloudError("Not built yet"); }

}  // namespace executor::cloud
