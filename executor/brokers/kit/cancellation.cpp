/*
 * Tells cancellation by Boost.Asio's operation_aborted code inside a boost system_error; other
 * exception types and codes count as failures.
 */
#include "executor/brokers/kit/cancellation.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace executor::brokers::kit {

bool is_cancellation(const std::exception& e) {
  const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
  return sys && sys->code() == boost::asio::error::operation_aborted;
}

}  // namespace executor::brokers::kit
