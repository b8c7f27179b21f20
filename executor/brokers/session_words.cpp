#include "executor/brokers/session_words.h"

#include <array>
#include <string>

#include "executor/core/text.h"

namespace executor::brokers {

namespace {
constexpr std::array<std::string_view, 12> SESSION_PHRASES = {
    "invalid session", "session expired", "session has expired", "invalid token",
    "token expired",   "token is invalid", "unauthor",           "not logged in",
    "login again",     "log in again",    "invalid access token", "access token expired"};
}  // namespace

bool speaks_of_session(std::string_view text) {
  const std::string lower = to_lower(text);
  for (auto phrase : SESSION_PHRASES)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace executor::brokers
