#include "executor/server/sessions/used_links.h"

#include <exception>
#include <string_view>

#include "executor/store/kv/kv.h"

namespace executor {

namespace {

constexpr const char* DOCUMENT = "link_used";
constexpr const char* ROW_PREFIX = "link_used:";

std::optional<double> stored_time(const Json& at) {
  if (at.is_number()) return at.get<double>();
  return std::nullopt;
}

}  // namespace

std::optional<UsedNonces> UsedLinks::old_document() {
  const Json kept = store_.kv().get(DOCUMENT);
  if (!kept.is_object()) return std::nullopt;
  UsedNonces used;
  for (const auto& [nonce, at] : kept.items())
    if (auto t = stored_time(at)) used[nonce] = *t;
  return used;
}

void UsedLinks::drop_old_document() { store_.kv().erase(DOCUMENT); }

std::vector<std::pair<double, std::string>> UsedLinks::rows() {
  std::vector<std::pair<double, std::string>> out;
  const std::size_t prefix = std::string_view(ROW_PREFIX).size();
  for (const KeyText& r : store_.kv().with_prefix(ROW_PREFIX)) {
    std::optional<double> t;
    try {
      t = stored_time(loads(r.text));
    } catch (const std::exception&) {
    }
    out.emplace_back(t.value_or(0.0), r.key.substr(prefix));
  }
  return out;
}

void UsedLinks::keep(const std::string& nonce, double at) { store_.kv().put(ROW_PREFIX + nonce, at); }

void UsedLinks::drop(const std::string& nonce) { store_.kv().erase(ROW_PREFIX + nonce); }

}  // namespace executor
