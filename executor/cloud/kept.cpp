#include "executor/cloud/kept.h"

#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor::cloud {

namespace {

constexpr const char* RECORD = "cloud";
constexpr const char* KEYS = "cloud_keys";
constexpr const char* PRICES = "cloud_prices";

}  // namespace

Json CloudKept::record() {
  Json record = store_.get(RECORD);
  if (!record.is_object() || record.empty()) return Json{{"status", "none"}};
  return record;
}

void CloudKept::set_record(const Json& record) { store_.put(RECORD, record); }

Json CloudKept::keys() {
  const Json token = store_.get(KEYS);
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) return Json::object();
  Json opened = vault_.open(token.get<std::string>(), "cloud keys");
  return opened.is_object() ? opened : Json::object();
}

void CloudKept::set_keys(const Json& keys) { store_.put(KEYS, vault_.seal(keys)); }

void CloudKept::forget_keys() { store_.erase(KEYS); }

Json CloudKept::prices() {
  Json cache = store_.get(PRICES);
  return cache.is_object() ? cache : Json::object();
}

void CloudKept::set_prices(const Json& by_region) { store_.put(PRICES, by_region); }

}  // namespace executor::cloud
