#include "executor/cloud/cloud.h"

namespace executor::cloud {

boost::asio::awaitable<void> Cloud::create() { throw CloudError("Not built yet"); }

}  // namespace executor::cloud
