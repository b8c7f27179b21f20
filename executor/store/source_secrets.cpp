/*
 * Seals each secret as a small map with one member, "secret", and stores the resulting token under
 * a prefixed key; reads open the token and take that member out. The export gives opened secrets
 * under their full stored keys, and the import seals them again.
 */
#include "executor/store/source_secrets.h"

#include "executor/core/json_reader.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

namespace {

constexpr const char* PREFIX = "src_secret:";
// Must begin with PREFIX, or for_file would miss these rows and take_from_file would skip them.
constexpr const char* ZENTROVIA = "src_secret:zentrovia:";

}  // namespace

std::string SourceSecrets::zentrovia(const std::string& key_id) {
  const Json token = store_.kv().get(ZENTROVIA + key_id);
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) return "";
  const Json opened = vault_.open(token.get<std::string>(), "signal service key secret");
  return reader::text_of(opened, {"secret"}, reader::Present::counting);
}

bool SourceSecrets::has_zentrovia(const std::string& key_id) { return reader::counts(store_.kv().get(ZENTROVIA + key_id)); }

void SourceSecrets::set_zentrovia(const std::string& key_id, const std::string& secret) {
  store_.kv().put(ZENTROVIA + key_id, vault_.seal(Json{{"secret", secret}}));
}

void SourceSecrets::drop_zentrovia(const std::string& key_id) { store_.kv().erase(ZENTROVIA + key_id); }

Json SourceSecrets::for_file() {
  Json out = Json::object();
  for (const KeyText& row : store_.kv().with_prefix(PREFIX)) {
    const Json stored = loads(row.text);
    const Json opened = stored.is_string() ? vault_.open(stored.get<std::string>(), "source secret") : Json::object();
    // A row that opens to no map counts as blank and is left out.
    const Json secret = opened.is_object() ? opened.value("secret", Json("")) : Json("");
    if (!reader::holds_nothing(secret)) out[row.key] = secret;
  }
  return out;
}

void SourceSecrets::take_from_file(const Json& by_key) {
  for (const auto& [k, v] : by_key.items()) {
    // Skipping a blank leaves a secret already kept under that key as it is.
    if (!k.starts_with(PREFIX) || reader::holds_nothing(v)) continue;
    store_.kv().put(k, vault_.seal(object_of("secret", v)));
  }
}

}  // namespace executor
