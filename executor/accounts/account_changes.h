// Creating, changing, combining and removing account rows, the paper account
// every executor starts with, and the credential tokens set aside when the
// vault's key did not open them (kv "creds_aside:<ref>").
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/accounts/wall_clock.h"
#include "executor/core/json.h"

namespace executor {

class AccountHealth;
class AccountRows;
class AccountSessions;
class Store;
class Vault;

// kv key prefix, followed by the account ref: the stored credential tokens
// of that account that the vault's key did not open when a save or merge
// replaced them, oldest first, so that the original key can still open them.
inline constexpr std::string_view ASIDE_KEY = "creds_aside:";

class AccountChanges {
 public:
  // Called with (source, destination) after two accounts were combined, so
  // that other parts move what they keep of the source.
  using MergeHook = std::function<void(const std::string&, const std::string&)>;

  AccountChanges(Store& store, Vault& vault, const WallClock& wall, AccountRows& rows, AccountSessions& sessions,
                 AccountHealth& health);
  AccountChanges(const AccountChanges&) = delete;
  AccountChanges& operator=(const AccountChanges&) = delete;

  void set_on_merged(MergeHook hook);

  // Only an admin (`by_admin`) sets or changes a typed address field.
  std::string save(const Json& data, bool by_admin = false);
  std::optional<std::string> same_client(const std::string& ref);
  // One transaction; the merge hook runs after it committed.
  void merge_into(const std::string& src, const std::string& dst);
  void remove(const std::string& ref);
  void drop_stale_drafts(int hours = 24);
  void ensure_paper();
  // The refs of the broker accounts whose credentials or session do not
  // open with the vault's key.
  std::vector<std::string> unopened();
  // Gives back the keys set aside of every account whose own stored token
  // the vault's key does not open while a token set aside for it does: the
  // original key file was put back after keys were typed in under a new
  // one. The token that does not open is set aside in its turn. The refs
  // given back.
  std::vector<std::string> restore_set_aside();

 private:
  // "acc_" and six random characters, never the ref of an existing row.
  std::string fresh_ref();
  // The source's credentials over the destination's, the destination
  // switched on, and the source's session and profile when it has them.
  void fold_into(const Json& from, const Json& into);
  // Appends the credential token `sealed` of `from` to the ones kept aside
  // for `ref`.
  void set_aside(const std::string& ref, const std::string& from, const std::string& sealed);
  // restore_set_aside of one account.
  bool restore_aside(const std::string& ref);
  // The whole stored row of `ref`, sealed columns as stored.
  std::optional<Json> stored_row(const std::string& ref);

  Store& store_;
  Vault& vault_;
  const WallClock& wall_;
  AccountRows& rows_;
  AccountSessions& sessions_;
  AccountHealth& health_;
  MergeHook on_merged_;
};

}  // namespace executor
