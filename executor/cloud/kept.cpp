/*
 * Reads and writes three JSON values in the store's key-value map. The readers turn a missing or
 * wrongly shaped value into a default, so callers always get an object. The AWS keys are sealed by
 * the vault before they are stored and opened again on each read.
 */
#include "executor/cloud/kept.h"

#include "executor/store/kv/kv.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor::cloud {

namespace {

constexpr const char* RECORD = "cloud";
constexpr const char* KEYS = "cloud_keys";
constexpr const char* PRICES = "cloud_prices";

}  // namespace

Json CloudKept::record() {
  Json record = store_.kv().get(RECORD);
  if (!record.is_object() || record.empty()) return Json{{"status", "none"}};
  return record;
}

void CloudKept::set_record(const Json& record) { store_.kv().put(RECORD, record); }

Json CloudKept::keys() {
  const Json token = store_.kv().get(KEYS);
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) return Json::object();
  Json opened = vault_.open(token.get<std::string>(), "cloud keys");
  return opened.is_object() ? opened : Json::object();
}

void CloudKept::set_keys(const Json& keys) { store_.kv().put(KEYS, vault_.seal(keys)); }

void CloudKept::forget_keys() { store_.kv().erase(KEYS); }

Json CloudKept::prices() {
  Json cache = store_.kv().get(PRICES);
  return cache.is_object() ? cache : Json::object();
}

// Replaces the sheets of all regions at once, so a caller changing one region must pass the others
// along too.
void CloudKept::set_prices(const Json& by_region) { store_.kv().put(PRICES, by_region); }

}  // namespace executor::cloud
