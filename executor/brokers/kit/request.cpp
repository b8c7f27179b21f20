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

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}
void percent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}
}  // namespace

std::string quote_plus(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else percent(out, c);
  }
  return out;
}

std::string quote(std::string_view s, std::string_view safe) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

std::string param_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return shortest_float(v.get<double>());
  return v.dump();
}

std::string urlencode(const Json& fields) {
  std::string out;
  if (!fields.is_object()) return out;
  auto add = [&](const std::string& k, const Json& v) {
    if (!out.empty()) out += '&';
    out += quote_plus(k) + "=" + quote_plus(param_text(v));
  };
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.value().is_array()) {
      for (const auto& item : it.value()) add(it.key(), item);
    } else {
      add(it.key(), it.value());
    }
  }
  return out;
}

std::string header_value(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return "";
}

Wire wire(const Request& r) {
  Wire w{r.method, r.url, r.headers, {}};
  if (r.params && r.params->is_object() && !r.params->empty()) {
    auto q = urlencode(*r.params);
    w.url += (w.url.find('?') == std::string::npos ? "?" : "&") + q;
  }
  std::string type;
  if (r.json) {
    w.body = dumps(*r.json);
    type = "application/json";
  } else if (r.form) {
    w.body = urlencode(*r.form);
    type = "application/x-www-form-urlencoded";
  } else if (r.content) {
    w.body = *r.content;
  }
  bool has_type = false;
  for (const auto& [k, v] : w.headers) has_type = has_type || iequals(k, "content-type");
  if (!type.empty() && !has_type) w.headers.emplace_back("Content-Type", type);
  return w;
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
