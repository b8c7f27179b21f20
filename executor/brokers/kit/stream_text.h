// The text of an order-stream message, for drivers that classify text and
// binary frames alike by their words.
#pragma once
#include <string>
#include <string_view>

#include "executor/brokers/base.h"

namespace executor::brokers::kit {

// A text frame's text or a binary frame's bytes, each invalid UTF-8 run as
// U+FFFD, without surrounding white space; "" for no message.
std::string stream_text(const StreamMessage& message);

// Whether such a text is a bare keep-alive: empty, "ping" or "pong" in any case.
bool keepalive(std::string_view text);

}  // namespace executor::brokers::kit
