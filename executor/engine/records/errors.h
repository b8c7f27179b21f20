// The refusals the engine's parts answer with; the web API turns each into
// its status code with the sentence as the message.
#pragma once
#include <stdexcept>

namespace executor {

// The strategy or order an operation names does not exist (the web API
// answers 404 with the sentence).
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operation is refused because of the current state (409).
class RefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace executor
