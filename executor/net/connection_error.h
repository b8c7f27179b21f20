// The kind of every error that means "the connection is lost": code that
// handles lost connections catches this base.
#pragma once
#include <stdexcept>

namespace executor::net {

class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace executor::net
