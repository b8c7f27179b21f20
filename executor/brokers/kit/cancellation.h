// Telling a stopped read from a failed one, for drivers that only log some
// of their calls' failures.
#pragma once
#include <exception>

namespace executor::brokers::kit {

// Whether a failure is the cancellation of the awaiting task (the read was
// stopped), which a driver that only logs its failures must let through.
bool is_cancellation(const std::exception& e);

}  // namespace executor::brokers::kit
