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

// Whether such a text is a bare keep-alive: empty, "ping" or "pong" in any case.
bool keepalive(std::string_view text);

// Whether `text` holds any of `words`, compared as written (words in lower
// case want a lowered text).
template <typename Words>
bool holds_any(std::string_view text, const Words& words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}
inline bool holds_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return holds_any<std::initializer_list<std::string_view>>(text, words);
}

}  // namespace executor::brokers::kit
