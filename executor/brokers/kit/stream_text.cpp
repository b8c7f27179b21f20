#include "executor/brokers/kit/stream_text.h"

#include "executor/core/text.h"

namespace executor::brokers::kit {

std::string stream_text(const StreamMessage& message) {
  std::string text;
  if (message) {
    if (const auto* t = std::get_if<std::string>(&*message)) {
      text = *t;
    } else {
      const auto& bytes = std::get<std::vector<std::uint8_t>>(*message);
      text.assign(bytes.begin(), bytes.end());
    }
  }
  replace_invalid_utf8(text);
  return trim(text);
}

bool keepalive(std::string_view text) { return text.empty() || iequals(text, "ping") || iequals(text, "pong"); }

}  // namespace executor::brokers::kit
