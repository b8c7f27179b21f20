// The text of an order-stream message, for drivers that classify text and
// binary frames alike by their words.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "executor/brokers/base.h"

namespace executor::brokers::kit {

// A text frame's text or a binary frame's bytes, each invalid UTF-8 run as
// U+FFFD, without surrounding white space; "" for no message.
std::string stream_text(const StreamMessage& message);

// Whether `text` holds any of `words` (as they are: lower the text first
// to match without case).
bool has_any(std::string_view text, std::initializer_list<std::string_view> words);

}  // namespace executor::brokers::kit
