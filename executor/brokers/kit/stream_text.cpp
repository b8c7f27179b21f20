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

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace executor::brokers::kit
