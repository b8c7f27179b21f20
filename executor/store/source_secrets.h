// The signal sources' key secrets in the key-value map, each sealed by the
// vault under the source's name and the key's id. The setup file carries
// them by their stored key, so its export and import go through here too.
// Every key of the family is made here.
#pragma once
#include <string>

#include "executor/core/json.h"

namespace executor {

class Store;
class Vault;

class SourceSecrets {
 public:
  SourceSecrets(Store& store, const Vault& vault) : store_(store), vault_(vault) {}

  // ---- a Zentrovia key's secret, by the key's id
  // The opened secret; "" when none is kept.
  std::string zentrovia(const std::string& key_id);
  // Whether a sealed secret is kept, without opening it.
  bool has_zentrovia(const std::string& key_id);
  void set_zentrovia(const std::string& key_id, const std::string& secret);
  void drop_zentrovia(const std::string& key_id);

  // ---- the setup file: every secret that opens and is not blank, by its
  // stored key; and the file's, sealed and kept (keys of other families and
  // blank secrets left out).
  Json for_file();
  void take_from_file(const Json& by_key);

 private:
  Store& store_;
  const Vault& vault_;
};

}  // namespace executor
