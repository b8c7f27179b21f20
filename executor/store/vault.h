// Seals small maps of secrets into Fernet tokens (AES-128-CBC with an
// HMAC-SHA256 tag, URL-safe base64) under the key in <data>/vault.key, so a
// copy of the database alone reveals none of them.
#pragma once
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor {

class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The key file's text is not a Fernet key.
class VaultKeyError : public VaultError {
 public:
  using VaultError::VaultError;
};
// The key file cannot be read, created, written or restricted to its owner.
class VaultFileError : public VaultError {
 public:
  using VaultError::VaultError;
};

class Vault {
 public:
  // Reads <data_dir>/vault.key, creating it (owner-only) when it is missing.
  explicit Vault(const std::string& data_dir);

  // A new token for `values` each time (fresh IV and time).
  std::string seal(const Json& values) const;

  // The sealed value, or an empty map when there is nothing to open or the
  // token does not open with this key. `what` names the kind of value (e.g.
  // "broker credentials") in the one warning logged per kind when a stored
  // token cannot be opened, so a replaced or lost key file does not go
  // unnoticed.
  Json open(const std::optional<std::string>& blob, std::string_view what = "sealed value") const;
  // The same, but absent when a stored token does not open with this key, so
  // that a caller about to write the value again can keep the token instead
  // of replacing it with an empty map.
  std::optional<Json> open_if(const std::optional<std::string>& blob, std::string_view what = "sealed value") const;

  // Whether the key file was missing and this vault made a new key.
  bool made_key() const { return made_key_; }

  const std::string& key_path() const { return path_; }

 private:
  void warn_once(std::string_view what, std::string_view why) const;

  std::string path_;
  bool made_key_ = false;
  std::string signing_key_;
  std::string encryption_key_;
  mutable std::mutex warned_mu_;
  mutable std::set<std::string, std::less<>> warned_;
};

class Store;

// The vault's marks in the key-value map: its key format, recorded once,
// and the unopened keys last told about, so a restart does not tell again.
// Every key of them is made here.
class VaultMarks {
 public:
  explicit VaultMarks(Store& store) : store_(store) {}
  void record_format();
  bool told(const std::string& seen);
  void note_told(const std::string& seen);
  // Every key opens again: a later loss is news and is told again.
  void forget_told();

 private:
  Store& store_;
};

}  // namespace executor
