#include "executor/core/link_token.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

namespace {

double clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string mac_of(std::string_view key, std::string_view ts, std::string_view nonce) {
  std::string msg;
  msg.reserve(ts.size() + 1 + nonce.size());
  msg.append(ts).append(".").append(nonce);
  return to_hex(hmac_sha256(key, msg));
}

// Only plain decimal digits name a time: no sign, blank or exponent.
std::optional<double> whole_seconds(std::string_view ts) {
  if (ts.empty() || ts.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : ts) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return static_cast<double>(v);
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::string link_token(std::string_view key, std::optional<double> now) {
  const auto ts = std::to_string(static_cast<std::int64_t>(std::trunc(now.value_or(clock_now()))));
  const std::string nonce = b64u(random_bytes(12));
  return ts + "." + nonce + "." + mac_of(key, ts, nonce);
}

bool link_token_ok(std::string_view key, std::string_view token, UsedNonces& used, std::optional<double> now) {
  const double t = now.value_or(clock_now());
  const auto parts = split_dots(token);
  if (parts.size() != 3) return false;
  const auto issued = whole_seconds(parts[0]);
  if (!issued) return false;
  const std::string nonce(parts[1]);
  if (key.empty() || std::fabs(t - *issued) > LINK_TTL_S || used.count(nonce)) return false;
  if (!equal_ct(mac_of(key, parts[0], nonce), parts[2])) return false;
  for (auto it = used.begin(); it != used.end();) {
    it = (t - it->second > 2.0 * LINK_TTL_S) ? used.erase(it) : std::next(it);
  }
  used[nonce] = t;
  return true;
}

}  // namespace executor
