#include "executor/cloud/cloud.h"

namespace executor::cloud {

boost::asio::awaitable<std::pair<std::string, std::string>> Cloud::_address(const Aws&, const std::string&) {
  throw CloudError("Not built yet");
}

boost::asio::awaitable<std::string> Cloud::_instance(const Aws&, const std::string&, const std::string&,
                                                     const std::string&, const std::string&) {
  throw CloudError("Not built yet");
}

boost::asio::awaitable<void> Cloud::_associate(const Aws&, const std::string&, const std::string&) {
  throw CloudError("Not built yet");
}

}  // namespace executor::cloud
