#include "executor/cloud/cloud.h"

namespace executor::cloud {

boost::asio::awaitable<std::vector<XmlElement>> Cloud::_find(const Aws&, const std::string&, const std::string&,
                                                             const std::string&, const AwsParams&) {
  throw CloudError("Not built yet");
}

boost::asio::awaitable<std::string> Cloud::_security_group(const Aws&, const std::string&) {
  throw CloudError("Not built yet");
}

}  // namespace executor::cloud
