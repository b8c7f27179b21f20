// The last funds check of each account.
#include "executor/accounts/account_health.h"

#include "executor/core/json.h"

namespace executor {

Json AccountHealth::health_of(const std::string& ref) const {
  auto it = health_.find(ref);
  return it != health_.end() ? it->second : Json::object();
}

void AccountHealth::set_health(const std::string& ref, Json record) {
  health_[ref] = std::move(record);
  health_text_.erase(ref);
  ++shown_;
}

void AccountHealth::move(const std::string& src, const std::string& dst) {
  if (auto entry = health_.extract(src)) {
    health_.insert_or_assign(dst, std::move(entry.mapped()));
    health_text_.erase(dst);
  }
  health_text_.erase(src);
  ++shown_;
}

const std::string& AccountHealth::health_text(const std::string& ref) {
  auto [it, fresh] = health_text_.try_emplace(ref);
  if (fresh) {
    const auto health = health_.find(ref);
    add_member_text(it->second, "health", health == health_.end() ? Json::object() : health->second);
  }
  return it->second;
}

void AccountHealth::keep_texts(const std::set<std::string>& listed) {
  std::erase_if(health_text_, [&](const auto& kept) { return !listed.contains(kept.first); });
}

}  // namespace executor
