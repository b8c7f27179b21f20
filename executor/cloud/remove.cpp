#include "executor/cloud/cloud.h"

namespace executor::cloud {

boost::asio::awaitable<void> Cloud::remove() { throw CloudError("Not built yet"); }

}  // namespace executor::cloud
