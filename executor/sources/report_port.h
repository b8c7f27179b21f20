// The state reports to the signal service, as the web routes use them: a
// change the user saved (a new executor tag, the book sharing) is told to the
// service at once instead of at the next periodic pass.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "executor/core/json.h"

namespace executor {

class ReportPort {
 public:
  virtual ~ReportPort() = default;
  // Whether reports can reach the service now.
  virtual bool connected() const = 0;
  // Sends one report frame; false when reports are off, not connected, or
  // the send failed (logged by the reporter).
  virtual boost::asio::awaitable<bool> send(Json frame, std::string log_key = "",
                                            std::optional<std::int64_t> count = std::nullopt) = 0;
  // One pass of the periodic reports; an error reaches the caller.
  virtual boost::asio::awaitable<void> periodic(bool force = false) = 0;
};

}  // namespace executor
