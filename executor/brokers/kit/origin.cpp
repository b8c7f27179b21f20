#include "executor/brokers/kit/origin.h"

#include <algorithm>
#include <optional>

#include "executor/core/text.h"

namespace executor::brokers::kit {

namespace {
constexpr std::string_view SCHEME = "https://";

// The authority of an https address, or absent without the scheme or with a
// blank or control character in it.
std::optional<std::string_view> authority_of(std::string_view url) {
  if (url.size() <= SCHEME.size() || !iequals(url.substr(0, SCHEME.size()), SCHEME)) return std::nullopt;
  const std::string_view rest = url.substr(SCHEME.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == 0x7f) return std::nullopt;
  return authority;
}

// The host of an authority: no user part, no port; "" when there is none.
std::string_view host_of(std::string_view authority) {
  const auto at = authority.rfind('@');
  std::string_view host = authority.substr(at == std::string_view::npos ? 0 : at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "[]" ? std::string_view() : host;
}
}  // namespace

std::string https_origin(std::string_view url) {
  const auto authority = authority_of(url);
  if (!authority || host_of(*authority).empty()) return "";
  return std::string(SCHEME) + std::string(*authority);
}

bool https_under(std::string_view url, std::string_view domain) {
  const auto authority = authority_of(url);
  if (!authority || domain.empty() || authority->find('@') != std::string_view::npos) return false;
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  const std::string_view port = authority->substr(std::min(authority->find(':'), authority->size()));
  if (port.size() == 1) return false;
  for (char c : port.substr(std::min<std::size_t>(1, port.size())))
    if (c < '0' || c > '9') return false;
  const std::string host = to_lower(host_of(*authority));
  const std::string want = to_lower(domain);
  return host == want || (host.size() > want.size() + 1 && host.ends_with("." + want));
}

}  // namespace executor::brokers::kit
