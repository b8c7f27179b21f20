#include "executor/brokers/kit/request.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

Req::Req(std::string method, std::string url) {
  r_.method = std::move(method);
  r_.url = std::move(url);
}

Req& Req::header(std::string name, std::string value) {
  r_.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Req& Req::headers(const Headers& more) {
  r_.headers.insert(r_.headers.end(), more.begin(), more.end());
  return *this;
}

Req& Req::bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }

Req& Req::param(std::string name, Json value) {
  if (!r_.params) r_.params = Json::object();
  (*r_.params)[name] = std::move(value);
  return *this;
}

Req& Req::json(Json body) {
  r_.json = std::move(body);
  return *this;
}

Req& Req::form(std::string name, Json value) {
  if (!r_.form) r_.form = Json::object();
  (*r_.form)[name] = std::move(value);
  return *this;
}

Req& Req::form(Json fields) {
  r_.form = std::move(fields);
  return *this;
}

Req& Req::content(std::string body) {
  r_.content = std::move(body);
  return *this;
}

Req& Req::timeout(double seconds) {
  r_.timeout = seconds;
  return *this;
}

std::string header_value(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return "";
}

namespace {
std::mutex overrides_mu;
std::vector<std::pair<std::string, std::string>>& overrides() {
  static std::vector<std::pair<std::string, std::string>> o;
  return o;
}

// The origin must end where the address's authority ends, so that
// "https://api.x" does not also catch "https://api.x.evil".
bool has_origin(const std::string& url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}
}  // namespace

void override_host(std::string from_origin, std::string to_origin) {
  std::lock_guard lock(overrides_mu);
  overrides().emplace_back(std::move(from_origin), std::move(to_origin));
}

void clear_host_overrides() {
  std::lock_guard lock(overrides_mu);
  overrides().clear();
}

std::string apply_host_override(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> table;
  {
    std::lock_guard lock(overrides_mu);
    table = overrides();
  }
  if (const char* env = std::getenv("EXECUTOR_BROKER_HOSTS")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto eq = item.find('=');
      if (eq != std::string::npos) table.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
  }
  for (const auto& [from, to] : table)
    if (has_origin(url, from)) return to + url.substr(from.size());
  return url;
}

}  // namespace executor::brokers::kit
